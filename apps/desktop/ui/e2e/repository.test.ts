import { expect, test, type Page } from "@playwright/test";
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readdirSync, renameSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { patient } from "./patience";
import { Services } from "./services";

const services = new Services();
const artifacts = process.env.MORVALIX_UI_ARTIFACTS!;
let dir = "";
let remote = "";
let project = "";

function git(cwd: string, ...args: string[]): string {
  return execFileSync("git", args, {
    cwd,
    encoding: "utf8",
    env: { ...process.env, GIT_AUTHOR_NAME: "t", GIT_AUTHOR_EMAIL: "t@t", GIT_COMMITTER_NAME: "t", GIT_COMMITTER_EMAIL: "t@t" },
  }).trim();
}

async function shot(page: Page, name: string) {
  mkdirSync(artifacts, { recursive: true });
  await page.screenshot({ path: join(artifacts, `${name}.png`), fullPage: false });
}

// A working copy with one commit, pushed to a bare remote as its upstream.
function makeRepo() {
  const root = mkdtempSync(join(services.home, "repo-"));
  remote = join(root, "remote.git");
  dir = join(root, "ledger");
  git(root, "init", "-q", "--bare", "-b", "main", remote);
  mkdirSync(dir);
  git(dir, "init", "-q", "-b", "main");
  // The server commits as the repository's own identity.
  git(dir, "config", "user.name", "Ada");
  git(dir, "config", "user.email", "ada@example.invalid");
  writeFileSync(join(dir, "a.txt"), "one\n");
  writeFileSync(join(dir, "README.md"), "# ledger\n");
  git(dir, "add", ".");
  git(dir, "commit", "-q", "-m", "first");
  git(dir, "remote", "add", "origin", remote);
  git(dir, "push", "-q", "-u", "origin", "main");
}

// What a person does when coming back to the window after editing files.
const refocus = (page: Page) => page.evaluate(() => window.dispatchEvent(new Event("focus")));
const unstaged = (page: Page, path: string) => page.locator(`[data-testid=unstaged-row][data-path="${path}"]`);
const staged = (page: Page, path: string) => page.locator(`[data-testid=staged-row][data-path="${path}"]`);

// The repository sits beside the project's chats.
async function open(page: Page) {
  await page.addInitScript((id) => localStorage.setItem("morvalix.project", id), project);
  await page.goto("/#/chat");
  await page.getByRole("complementary", { name: "Chats" }).getByRole("link", { name: "Repository" }).click();
  await expect(page.getByRole("heading", { level: 1 })).toHaveText("Repository");
  await expect(page.getByTestId("tracking")).toBeVisible();
}

test.describe.configure({ mode: "serial" });

test.beforeAll(async () => {
  await services.startServer();
  await services.startRunner();
  makeRepo();
  project = await services.addProject({ path: dir, name: "Ledger" });
});

test.afterAll(async () => {
  await services.stop();
  rmSync(services.home, { recursive: true, force: true });
});

test.afterEach(async ({}, info) => {
  if (info.status !== info.expectedStatus) await info.attach("services", { body: services.logs() });
});

test("changes on disk show with their diff; one file is staged and committed, pushed, and a rejected push names git's refusal", async ({ page }) => {
  await open(page);
  await expect(page.getByTestId("tracking")).toHaveText("main, up to date with origin/main");
  writeFileSync(join(dir, "a.txt"), "one\ntwo\n");
  writeFileSync(join(dir, "b.txt"), "fresh\n");
  await refocus(page);
  await expect(unstaged(page, "a.txt")).toBeVisible();
  await expect(unstaged(page, "b.txt")).toBeVisible();
  await unstaged(page, "a.txt").getByRole("button").first().click();
  await expect(page.getByTestId("diff-path")).toHaveText("a.txt");
  await expect(page.getByTestId("diff-view")).toContainText("two");
  await shot(page, "repository-changes");

  await page.getByRole("button", { name: "Stage a.txt" }).click();
  await expect(staged(page, "a.txt")).toBeVisible();
  await expect(unstaged(page, "b.txt")).toBeVisible();

  // The file is unstaged behind the window's back: git refuses the commit,
  // and the message stays in its box.
  const box = page.getByLabel("Commit message");
  await box.fill("Teach a.txt to count");
  git(dir, "reset", "-q", "a.txt");
  await page.getByRole("button", { name: "Commit", exact: true }).click();
  const refusal = page.getByRole("form", { name: "Commit" }).getByRole("alert");
  await expect(refusal).toHaveAttribute("data-code", "git_failed");
  await expect(refusal).toContainText("Git refused the action.");
  await expect(box).toHaveValue("Teach a.txt to count");
  // The lists show what git holds after the refusal.
  await expect(unstaged(page, "a.txt")).toBeVisible();
  await expect(page.getByText("Nothing staged.")).toBeVisible();
  await shot(page, "repository-commit-refused");

  await page.getByRole("button", { name: "Stage a.txt" }).click();
  await expect(staged(page, "a.txt")).toBeVisible();
  await page.getByRole("button", { name: "Commit", exact: true }).click();
  await expect(box).toHaveValue("");
  await expect(page.getByText("Nothing staged.")).toBeVisible();
  await expect(unstaged(page, "b.txt")).toBeVisible();
  expect(git(dir, "log", "-1", "--format=%s")).toBe("Teach a.txt to count");
  expect(git(dir, "show", "--name-only", "--format=", "HEAD")).toBe("a.txt");
  expect(git(dir, "status", "--porcelain")).toBe("?? b.txt");
  await expect(page.getByTestId("tracking")).toHaveText("main, 1 ahead of origin/main");

  await page.getByRole("tab", { name: "History" }).click();
  const rows = page.getByTestId("commit-row");
  await expect(rows).toHaveCount(2);
  await expect(rows.first()).toContainText("Teach a.txt to count");
  await rows.first().click();
  const detail = page.getByTestId("commit-detail");
  await expect(detail.getByRole("heading")).toHaveText("Teach a.txt to count");
  await expect(detail.getByTestId("diff-path")).toHaveText("a.txt");
  await expect(detail.getByTestId("diff-view")).toContainText("two");
  await shot(page, "repository-history");

  await page.getByRole("button", { name: "Push" }).click();
  await expect(page.getByTestId("remote-outcome")).toHaveText("Pushed to origin/main.");
  expect(git(remote, "rev-parse", "main")).toBe(git(dir, "rev-parse", "HEAD"));
  await expect(page.getByTestId("tracking")).toHaveText("main, up to date with origin/main");

  // Someone else pushes first: this copy's next push is not a fast-forward.
  const other = join(dir, "..", "other");
  git(join(dir, ".."), "clone", "-q", remote, other);
  writeFileSync(join(other, "c.txt"), "theirs\n");
  git(other, "add", ".");
  git(other, "commit", "-q", "-m", "theirs");
  git(other, "push", "-q");

  await page.getByRole("tab", { name: /^Changes/ }).click();
  await page.getByRole("button", { name: "Stage all" }).click();
  await expect(staged(page, "b.txt")).toBeVisible();
  await box.fill("Add b");
  await page.getByRole("button", { name: "Commit", exact: true }).click();
  await expect(box).toHaveValue("");
  await page.getByRole("button", { name: "Push" }).click();
  const pushRefusal = page.locator("[role=alert][data-code=git_failed]");
  await expect(pushRefusal).toContainText("Git refused the action.");
  await expect(pushRefusal).toContainText("rejected");
  await expect(pushRefusal).toContainText("The remote has commits this branch lacks: pull them first, then push again.");
  await expect(page.getByTestId("remote-outcome")).toHaveCount(0);
  expect(git(remote, "rev-parse", "main")).toBe(git(other, "rev-parse", "HEAD"));
  await shot(page, "repository-push-rejected");
});

test("the files: a big file is cut with a notice, code is highlighted and an image drawn", async ({ page }) => {
  const line = "0123456789 the ledger's long log line, repeated until the file is big\n";
  writeFileSync(join(dir, "big.log"), line.repeat(Math.ceil((50 << 20) / line.length)));
  writeFileSync(join(dir, "sum.ts"), "export function sum(a: number, b: number): number {\n  return a + b;\n}\n");
  // A 2×2 PNG.
  writeFileSync(
    join(dir, "dot.png"),
    Buffer.from("iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAEElEQVR4nGP4z8AARAwQCgAf7gP9i18U1AAAAABJRU5ErkJggg==", "base64"),
  );
  const bodies: Array<{ url: string; bytes: number }> = [];
  page.on("response", async (r) => {
    if (!/\/v1\/projects\/[^/]+\/(file|raw)\?/.test(r.url())) return;
    bodies.push({ url: r.url(), bytes: (await r.body().catch(() => Buffer.alloc(0))).length });
  });
  await open(page);
  await page.getByRole("tab", { name: "Files" }).click();

  await page.getByRole("treeitem", { name: "big.log" }).click();
  await expect(page.getByTestId("file-cut")).toHaveText("This file is 50 MB: only its first 1 MB is shown.");
  await expect(page.getByTestId("file-text")).toContainText("the ledger's long log line");
  await shot(page, "repository-file-cut");
  await expect.poll(() => bodies.length).toBeGreaterThan(0);
  // Only the server's first megabyte came over, and never the raw bytes.
  expect(bodies.filter((b) => b.url.includes("/raw?"))).toEqual([]);
  expect(Math.max(...bodies.map((b) => b.bytes))).toBeLessThan(2 << 20);

  await page.getByRole("treeitem", { name: "sum.ts" }).click();
  await expect(page.getByTestId("file-cut")).toHaveCount(0);
  await expect(page.getByTestId("file-text").locator(".tok-keyword").first()).toHaveText("export");
  await shot(page, "repository-file-code");

  await page.getByRole("treeitem", { name: "dot.png" }).click();
  const img = page.getByTestId("file-image");
  await expect(img).toBeVisible();
  await expect.poll(() => img.evaluate((e) => (e as HTMLImageElement).naturalWidth)).toBe(2);
});

test("a finished agent run reads the status again without the window's focus", async ({ page }) => {
  await open(page);
  await expect(page.getByRole("tab", { name: /^Changes/ })).toBeVisible();
  const put = await services.call("PUT", "/v1/threads/repo-run", { project_id: project, provider: "claude", title: "repo-run", access: "full" });
  expect(put.status).toBe(200);
  // The agent's edit lands while its run is under way; the run's end is the
  // only thing that tells the window.
  writeFileSync(join(dir, "agent.txt"), "written by the agent\n");
  const standin = join(services.home, "standin");
  const runs = join(standin, "role-runs");
  const n = (existsSync(runs) ? readdirSync(runs).length : 0) + 1;
  const answer = join(standin, "role", String(n));
  mkdirSync(join(answer, ".."), { recursive: true });
  writeFileSync(`${answer}.tmp`, JSON.stringify({ type: "assistant", message: { id: "r1", content: [{ type: "text", text: "Done." }] } }) + "\n");
  renameSync(`${answer}.tmp`, answer);
  const started = await services.call("POST", "/v1/runs", { client_request_id: crypto.randomUUID(), thread_id: "repo-run", provider: "claude", text: "write agent.txt" });
  expect(started.status).toBe(202);
  await expect(unstaged(page, "agent.txt")).toBeVisible({ timeout: patient(30_000) });
});

test("the history comes a page at a time", async ({ page }) => {
  for (let i = 1; i <= 120; i++) git(dir, "commit", "-q", "--allow-empty", "-m", `step ${i}`);
  const total = Number(git(dir, "rev-list", "--count", "HEAD"));
  await open(page);
  await page.getByRole("tab", { name: "History" }).click();
  const rows = page.getByTestId("commit-row");
  await expect(rows).toHaveCount(100);
  await expect(rows.first()).toContainText("step 120");
  await page.getByRole("button", { name: "Older commits" }).click();
  await expect(rows).toHaveCount(total);
  await expect(rows.last()).toContainText("first");
  await expect(page.getByRole("button", { name: "Older commits" })).toHaveCount(0);
});
