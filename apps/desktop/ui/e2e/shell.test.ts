import { expect, test, type Page } from "@playwright/test";
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { patient } from "./patience";
import { Services } from "./services";

const services = new Services();
const artifacts = process.env.MORVALIX_UI_ARTIFACTS!;
let repo = "";

function git(cwd: string, ...args: string[]): string {
  return execFileSync("git", args, {
    cwd,
    encoding: "utf8",
    env: { ...process.env, GIT_AUTHOR_NAME: "t", GIT_AUTHOR_EMAIL: "t@t", GIT_COMMITTER_NAME: "t", GIT_COMMITTER_EMAIL: "t@t" },
  }).trim();
}

// A repository with a second branch to switch to, and a package.json whose
// scripts the server detects as commands.
function makeRepo(): string {
  const dir = join(mkdtempSync(join(services.home, "repo-")), "shop-app");
  mkdirSync(dir);
  git(dir, "init", "-q", "-b", "main");
  writeFileSync(join(dir, "README.md"), "# shop\n");
  writeFileSync(join(dir, "package.json"), JSON.stringify({ name: "shop-app", scripts: { test: "node --test" } }));
  writeFileSync(join(dir, "package-lock.json"), JSON.stringify({ name: "shop-app", lockfileVersion: 3, packages: {} }));
  git(dir, "add", ".");
  git(dir, "commit", "-q", "-m", "first");
  git(dir, "branch", "feature");
  return dir;
}

async function shot(page: Page, name: string) {
  mkdirSync(artifacts, { recursive: true });
  await page.screenshot({ path: join(artifacts, `${name}.png`), fullPage: false });
}

// The cursor of the next event: a settings change announces itself on the stream.
async function announce(): Promise<number> {
  const put = await services.call("PUT", "/v1/settings/office", { config: { version: 1 } });
  expect(put.status).toBe(200);
  const ctrl = new AbortController();
  const res = await fetch(`http://${services.conn.addr}/v1/events`, {
    headers: { Authorization: `Bearer ${services.conn.token}` },
    signal: ctrl.signal,
  });
  const reader = res.body!.getReader();
  const dec = new TextDecoder();
  let text = "";
  let last = 0;
  const deadline = Date.now() + 15_000;
  // The backlog ends with the announcement just made: its frame is the last
  // settings frame once a heartbeat or nothing more follows.
  while (Date.now() < deadline) {
    const { value, done } = await Promise.race([
      reader.read(),
      new Promise<{ value: undefined; done: true }>((r) => setTimeout(() => r({ value: undefined, done: true }), 500)),
    ]);
    if (value) text += dec.decode(value, { stream: true });
    for (const m of text.matchAll(/id: (\d+)\nevent: stream\ndata: ([^\n]*settings\.updated[^\n]*)\n\n/g)) last = Number(m[1]);
    if (done && last > 0) break;
  }
  ctrl.abort();
  expect(last).toBeGreaterThan(0);
  return last;
}

async function pageCursor(page: Page): Promise<number> {
  return Number(await page.evaluate(() => sessionStorage.getItem("morvalix.events.cursor") ?? "0"));
}

test.describe.configure({ mode: "serial" });

test.beforeAll(async () => {
  await services.startServer();
  await services.startRunner();
  repo = makeRepo();
});

test.afterAll(async () => {
  await services.stop();
  rmSync(services.home, { recursive: true, force: true });
});

test.afterEach(async ({}, info) => {
  if (info.status !== info.expectedStatus) await info.attach("services", { body: services.logs() });
});

test("the page opens with the services ready", async ({ page }) => {
  await page.goto("/");
  await expect(page).toHaveTitle("Halvorek");
  const status = page.getByRole("status", { name: "Status" });
  await expect(status.getByTestId("services")).toHaveText("services ready");
  await expect(status.getByTestId("runner")).toHaveText("runner connected");
  await expect(status.getByTestId("agents")).toHaveText(/^[1-9]\d* agents? found$/);
  await expect(status.getByTestId("work")).toHaveText("0 in flight");
  await expect(status.getByTestId("slots")).toHaveText(/^0\/\d+ slots$/);
  // The dev instance starts with a fixture project of its own.
  await expect(page.getByRole("heading", { name: "Projects", level: 1 })).toBeVisible();
  await shot(page, "projects-start");
});

test("a repository is added through the preview, renamed, switched to a branch and removed", async ({ page }) => {
  await page.goto("/#/projects");
  await page.getByRole("button", { name: "Add project", exact: true }).click();
  const dialog = page.getByRole("dialog", { name: "Add a project" });
  await dialog.getByLabel("Folder path").fill(repo);
  await dialog.getByRole("button", { name: "Look" }).click();
  await expect(dialog.getByTestId("verdict")).toHaveText("Git repository on branch main.");
  await expect(dialog.getByLabel("Name")).toHaveValue("shop-app");
  await shot(page, "projects-add-preview");
  await dialog.getByRole("button", { name: "Add project" }).click();
  await expect(dialog).toBeHidden();

  const table = page.getByRole("table", { name: "Projects" });
  const row = table.getByTestId("project-row").filter({ hasText: "shop-app" });
  await expect(row).toContainText("main");
  await expect(page.getByRole("navigation", { name: "Main" }).getByRole("link", { name: "shop-app" })).toBeVisible();
  await shot(page, "projects-list");

  await row.getByRole("button", { name: "Actions for shop-app" }).click();
  await page.getByRole("menuitem", { name: "Rename…" }).click();
  const rename = page.getByRole("dialog", { name: "Rename project" });
  await rename.getByLabel("Name").fill("Shop");
  await rename.getByRole("button", { name: "Rename" }).click();
  await expect(rename).toBeHidden();
  const renamed = table.getByTestId("project-row").filter({ hasText: "Shop" });
  await expect(renamed).toBeVisible();
  // Focus comes back to where the dialog was opened from.
  await expect(renamed.getByRole("button", { name: "Actions for Shop" })).toBeFocused();
  await expect(page.getByRole("navigation", { name: "Main" }).getByRole("link", { name: "Shop" })).toBeVisible();

  await renamed.getByRole("button", { name: "Actions for Shop" }).click();
  await page.getByRole("menuitem", { name: "Switch branch…" }).click();
  const branches = page.getByRole("dialog", { name: "Switch branch of Shop" });
  await expect(branches.getByRole("list", { name: "Local branches" })).toContainText("main");
  await branches.getByRole("button", { name: "feature" }).click();
  await expect(branches).toBeHidden();
  await expect(renamed).toContainText("feature");
  expect(git(repo, "rev-parse", "--abbrev-ref", "HEAD")).toBe("feature");

  // The project's home, with its folder facts and the screens to come.
  await renamed.getByRole("button", { name: "Shop", exact: true }).click();
  await expect(page.getByRole("heading", { name: "Shop", level: 1 })).toBeVisible();
  await expect(page.getByTestId("branch")).toHaveText("feature");
  await expect(page.getByRole("region", { name: "Folder" })).toContainText("Setup: npm ci from package-lock.json");
  await shot(page, "project-home");

  await page.getByRole("button", { name: "Remove", exact: true }).click();
  const remove = page.getByRole("dialog", { name: "Remove Shop?" });
  await remove.getByRole("button", { name: "Remove" }).click();
  await expect(page.getByRole("heading", { name: "Projects", level: 1 })).toBeVisible();
  await expect(table.getByTestId("project-row").filter({ hasText: "Shop" })).toHaveCount(0);
  const list = (await (await services.call("GET", "/v1/projects")).json()) as { projects: Array<{ path: string }> };
  expect(list.projects.map((p) => p.path)).not.toContain(repo);
});

test("a refused add shows the server's code as a sentence and keeps the typed path", async ({ page }) => {
  const plain = join(mkdtempSync(join(services.home, "plain-")), "notes");
  mkdirSync(plain);
  await page.goto("/#/projects?add=1");
  const dialog = page.getByRole("dialog", { name: "Add a project" });
  const path = dialog.getByLabel("Folder path");

  await path.fill("relative/folder");
  await dialog.getByRole("button", { name: "Look" }).click();
  await expect(dialog.getByRole("alert")).toHaveText("Type a full path, starting with / or ~/.");

  await path.fill(plain);
  await dialog.getByRole("button", { name: "Look" }).click();
  await expect(dialog.getByTestId("verdict")).toHaveText(/^Not a git repository/);
  // The folder goes away before the add: the server refuses it.
  rmSync(plain, { recursive: true });
  await dialog.getByRole("button", { name: "Add project" }).click();
  await expect(dialog.getByTestId("refusal")).toHaveText("That folder does not exist.");
  await expect(path).toHaveValue(plain);
  await expect(dialog).toBeVisible();
  // What the preview said of the folder no longer holds: it goes.
  await expect(dialog.getByTestId("preview")).toHaveCount(0);
  await expect(dialog.getByRole("button", { name: "Add project" })).toBeDisabled();
  await shot(page, "projects-add-refused");

  await path.fill(join(plain, "gone"));
  await dialog.getByRole("button", { name: "Look" }).click();
  await expect(dialog.getByTestId("verdict")).toHaveText("There is no folder at this path.");
  await expect(dialog.getByRole("button", { name: "Add project" })).toBeDisabled();
});

test("a stopped server shows in the status bar and the page recovers without a reload, resuming its stream", async ({ page }) => {
  const streams: Array<{ url: string; lastEventId: string | undefined }> = [];
  page.on("request", (r) => {
    if (r.url().endsWith("/v1/events")) streams.push({ url: r.url(), lastEventId: r.headers()["last-event-id"] });
  });
  await page.goto("/");
  const services_ = page.getByTestId("services");
  await expect(services_).toHaveText("services ready");
  await page.evaluate(() => ((window as unknown as { e2eMark: number }).e2eMark = 1));

  const before = await announce();
  await expect.poll(() => pageCursor(page)).toBe(before);

  await services.killServer();
  await expect(services_).toHaveText("server not running");
  await shot(page, "server-not-running");

  const seen = streams.length;
  const conn = await services.startServer();
  await expect(services_).toHaveText("services ready", { timeout: patient(30_000) });
  expect(await page.evaluate(() => (window as unknown as { e2eMark?: number }).e2eMark)).toBe(1);
  const resumed = streams.slice(seen).find((s) => s.url === `http://${conn.addr}/v1/events`);
  expect(resumed?.lastEventId).toBe(String(before));

  // The resumed stream is live: the next announcement reaches the page.
  const after = await announce();
  expect(after).toBeGreaterThan(before);
  await expect.poll(() => pageCursor(page)).toBe(after);
  await expect(page.getByTestId("runner")).toHaveText("runner connected", { timeout: patient(30_000) });
});

test("every screen draws", async ({ page }) => {
  await services.addProject({ path: repo, name: "Shop" });
  await page.goto("/#/projects");
  await expect(page.getByTestId("services")).toHaveText("services ready");
  await shot(page, "projects");
  await page.goto("/#/chat");
  await expect(page.getByText("Pick a chat on the left, or start a new one.")).toBeVisible();
  await shot(page, "screen-chat");
  // The terminals are the desktop's: the browser's stand-in refuses them, and the screen says so.
  await page.goto("/#/terminal");
  await expect(page.getByRole("heading", { level: 2 })).toHaveText("Terminals live in the desktop app");
  await expect(page.getByText("This needs the desktop app.")).toBeVisible();
  await shot(page, "screen-terminal");
  for (const screen of ["tests", "design", "marketing", "store", "vault"]) {
    await page.goto(`/#/${screen}`);
    await expect(page.getByRole("heading", { level: 2 })).toHaveText(/is not in this version yet$/);
    await shot(page, `screen-${screen}`);
  }
  await page.goto("/#/staff");
  await expect(page.getByRole("heading", { level: 1 })).toHaveText(/^Staff/);
  await shot(page, "screen-staff");
  await page.goto("/#/settings");
  await expect(page.getByTestId("agent-claude")).toContainText("signed in");
  await shot(page, "settings-agents");
  await page.getByRole("tab", { name: "Desktop" }).click();
  await expect(page.getByText("This needs the desktop app.").first()).toBeVisible();
  await shot(page, "settings-desktop");
  await page.keyboard.press("Control+k");
  const palette = page.getByRole("dialog", { name: "Command palette" });
  await expect(palette).toBeVisible();
  await shot(page, "command-palette");
  // The palette reaches a screen from the keyboard alone.
  await page.keyboard.type("vault");
  await page.keyboard.press("Enter");
  await expect(palette).toBeHidden();
  await expect(page.getByRole("heading", { level: 1 })).toHaveText(/^Vault/);

  // The system's dark theme, and the smaller window the screens must still fit.
  await page.emulateMedia({ colorScheme: "dark" });
  await page.goto("/#/projects");
  await expect(page.getByTestId("project-row").first()).toBeVisible();
  await shot(page, "projects-dark");
  await page.goto("/#/settings");
  await expect(page.getByTestId("agent-claude")).toBeVisible();
  await shot(page, "settings-dark");
  await page.setViewportSize({ width: 1024, height: 700 });
  await page.goto("/#/projects");
  await expect(page.getByTestId("project-row").first()).toBeVisible();
  await shot(page, "projects-1024x700");
});
