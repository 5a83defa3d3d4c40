import { render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it, vi } from "vitest";
import Markdown from "./Markdown";

const opened = vi.hoisted(() => ({ urls: [] as string[] }));
vi.mock("../../bridge/opener", () => ({ openURL: async (u: string) => void opened.urls.push(u) }));

describe("agent Markdown", () => {
  it("drops raw HTML and draws no outside image", () => {
    const { container } = render(
      <Markdown text={'Hi <img src="http://evil/x.png" onerror="alert(1)"> <script>alert(2)</script>\n\n![pic](http://evil/y.png)'} />,
    );
    expect(container.querySelector("script")).toBeNull();
    expect(container.querySelector("img")).toBeNull();
    expect(container.textContent).toContain("[image: pic]");
    expect(container.innerHTML).not.toContain("onerror");
  });

  it("opens a link only when it is clicked, through the opener, and never navigates", async () => {
    render(<Markdown text="See [the docs](https://example.test/docs) and [bad](javascript:alert(1))." />);
    const link = screen.getByRole("link", { name: "the docs" });
    expect(link).not.toHaveAttribute("href");
    expect(opened.urls).toEqual([]);
    await userEvent.click(link);
    expect(opened.urls).toEqual(["https://example.test/docs"]);
    expect(screen.getByRole("link", { name: "bad" })).not.toHaveAttribute("href");
  });

  it("draws code blocks as text, inline code inline", () => {
    const { container } = render(<Markdown text={"Use `x<b>`\n\n```\n<b>bold?</b>\n```"} />);
    expect(container.querySelector("b")).toBeNull();
    expect(container.querySelector("pre")?.textContent).toBe("<b>bold?</b>");
    expect(container.querySelector("p code")?.textContent).toBe("x<b>");
  });
});
