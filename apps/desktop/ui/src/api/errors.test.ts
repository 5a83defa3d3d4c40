import { describe, expect, it } from "vitest";
import { ApiError, errorText, sentenceFor } from "./errors";

describe("sentenceFor", () => {
  it.each([
    ["folder_not_found", "That folder does not exist."],
    ["not_git_repo", "That folder is not a git repository."],
    ["server_not_running", "The server is not running."],
    ["desktop_required", "This needs the desktop app."],
    ["some_new_code", "Some new code."],
    ["", "The request failed."],
  ])("%s", (code, want) => expect(sentenceFor(code)).toBe(want));

  it("adds the server's detail to the sentence", () => {
    const e = new ApiError("branch_switch_failed", 409, "error: your local changes would be overwritten");
    expect(errorText(e)).toBe("Git could not switch the branch. error: your local changes would be overwritten");
  });
});
