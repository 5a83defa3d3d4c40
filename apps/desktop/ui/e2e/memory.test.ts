import { expect, test, type Page } from "@playwright/test";
import { execFileSync } from "node:child_process";
import { chmodSync, chownSync, closeSync, existsSync, mkdirSync, mkdtempSync, openSync, readdirSync, readFileSync, renameSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { writeWhole } from "./standin";
import { patient } from "./patience";
import { Services } from "./services";

const services = new Services();
const artifacts = process.env.MORVALIX_UI_ARTIFACTS!;
const standin = join(services.home, "standin");
// Files of the stand-in's folder, written whole.
const write = (rel: string, text: string) => writeWhole(join(standin, rel), text);
// An archive file the server takes, in bytes.
const maxArchiveFile = 20_971_520;

async function shot(page: Page, name: string) {
  mkdirSync(artifacts, { recursive: true });
  await page.screenshot({ path: join(artifacts, `${name}.png`), fullPage: true });
}


const assistant = (id: string, text: string) =>
  JSON.stringify({ type: "assistant", message: { id, content: [{ type: "text", text }] } }) + "\n";

// An account with no rights beyond its own files, as a user's server runs.
const nobody = { uid: 65534, gid: 65534 };

async function newProject(name: string, owner?: typeof nobody): Promise<string> {
  const parent = mkdtempSync(join(services.home, "memory-"));
  const repo = join(parent, name);
  mkdirSync(repo);
  const git = (...args: string[]) => execFileSync("git", args, { cwd: repo, env: { ...process.env, GIT_AUTHOR_NAME: "t", GIT_AUTHOR_EMAIL: "t@example.com", GIT_COMMITTER_NAME: "t", GIT_COMMITTER_EMAIL: "t@example.com" } });
  git("init", "-q", "-b", "main");
  writeFileSync(join(repo, "README.md"), `# ${name}\n`);
  git("add", "README.md");
  git("commit", "-q", "-m", "init");
  if (owner) execFileSync("chown", ["-R", `${owner.uid}:${owner.gid}`, parent]);
  return services.addProject({ path: repo, name });
}

async function openMemory(page: Page, project: string) {
  await page.addInitScript((id) => localStorage.setItem("morvalix.project", id), project);
  await page.goto("/#/team?tab=memory");
  await expect(page.getByTestId("services")).toHaveText("services ready");
  await expect(page.getByTestId("memory-count")).toHaveText(/\d+ memor/);
}

async function add(page: Page, text: string, kind = "fact") {
  await page.getByRole("button", { name: "Add memory" }).click();
  const form = page.getByRole("form", { name: "New memory" });
  await form.getByLabel("What to remember").fill(text);
  await form.getByLabel("Kind of the new memory").selectOption(kind);
  await form.getByRole("button", { name: "Save memory" }).click();
  await expect(form).toHaveCount(0);
}

const rows = (page: Page) => page.getByTestId("memory-row");
const detail = (page: Page) => page.getByTestId("memory-detail");

// The texts of the records in use, as the route lists them.
async function texts(project: string): Promise<string[]> {
  const r = await services.call("GET", `/v1/memories?project_id=${project}`);
  const body = (await r.json()) as { memories: Array<{ text: string }> };
  return body.memories.map((m) => m.text).sort();
}

// Each server of this file starts from an empty data folder; the last one's
// is kept aside. The environment a server was given is taken back in
// afterAll: the files after this one share the worker's.
let instance = 0;
const givenEnv = new Map<string, string | undefined>();
async function freshServer(env: Record<string, string> = {}, user?: typeof nobody) {
  await services.stop();
  if (existsSync(services.dataDir)) renameSync(services.dataDir, `${services.dataDir}-${instance}`);
  instance++;
  for (const [k, v] of Object.entries(env)) {
    if (!givenEnv.has(k)) givenEnv.set(k, process.env[k]);
    process.env[k] = v;
  }
  await services.startServer({}, user);
}

// The folder the desktop's picker would have given, set through the route;
// the screen read again shows it, and a copy is asked for.
async function copyTo(page: Page, folder: string) {
  const status = (await (await services.call("GET", "/v1/backups")).json()) as { settings: Record<string, unknown> };
  const put = await services.call("PUT", "/v1/settings/backups", { ...status.settings, folder });
  expect(put.status, await put.clone().text()).toBe(200);
  await page.reload();
  await page.getByRole("tab", { name: "Settings and transfer" }).click();
  await expect(page.getByTestId("backup-folder")).toHaveText(folder);
  await page.getByRole("button", { name: "Copy now" }).click();
}

test.describe.configure({ mode: "serial" });

let project = "";
let exported = "";

test.beforeAll(async () => {
  await services.startServer();
  project = await newProject("shop");
});

test.afterAll(async () => {
  await services.stop();
  for (const [k, v] of givenEnv) {
    if (v === undefined) delete process.env[k];
    else process.env[k] = v;
  }
  rmSync(services.home, { recursive: true, force: true });
});

test.afterEach(async ({}, info) => {
  if (info.status !== info.expectedStatus) await info.attach("services", { body: services.logs() });
});

test("memories made in the window are found, edited, pinned, superseded and the last change undone", async ({ page }) => {
  await openMemory(page, project);
  await add(page, "The build uses Ninja and ccache.");
  await add(page, "Releases are cut from main every Friday.", "decision");
  await add(page, "Always run the linter before a commit.", "rule");
  await expect(rows(page)).toHaveCount(3);
  // Newest first, the one just added chosen; the arrow keys move through the list.
  await expect(detail(page).getByTestId("memory-text")).toHaveText("Always run the linter before a commit.");
  await page.getByRole("listbox", { name: "Memories" }).focus();
  await page.keyboard.press("ArrowDown");
  await expect(detail(page).getByTestId("memory-text")).toHaveText("Releases are cut from main every Friday.");

  // Search as you type: the list narrows to what matches.
  await page.getByLabel("Search memories").fill("ninja");
  await expect(rows(page)).toHaveCount(1);
  await expect(rows(page).first()).toContainText("The build uses Ninja and ccache.");
  await rows(page).first().click();
  await expect(detail(page).getByTestId("memory-text")).toHaveText("The build uses Ninja and ccache.");
  await expect(detail(page).getByText("Not changed since it was made.")).toBeVisible();

  // An edit keeps the old words as a revision.
  await detail(page).getByRole("button", { name: "Edit" }).click();
  await detail(page).getByRole("textbox", { name: "Edit" }).fill("The build uses Ninja, ccache and mold.");
  await detail(page).getByRole("button", { name: "Save" }).click();
  await expect(detail(page).getByTestId("memory-text")).toHaveText("The build uses Ninja, ccache and mold.");
  await expect(detail(page).getByTestId("memory-revision")).toHaveCount(1);
  await expect(detail(page).getByTestId("memory-revision").first()).toContainText("The build uses Ninja and ccache.");

  // A refusal keeps what was typed: a text the secret scan flags is not saved.
  await detail(page).getByRole("button", { name: "Edit" }).click();
  const secret = "The deploy key is ghp_" + "a1B2c3D4e5F6g7H8i9J0k1L2m3N4o5P6q7R8";
  await detail(page).getByRole("textbox", { name: "Edit" }).fill(secret);
  await detail(page).getByRole("button", { name: "Save" }).click();
  await expect(detail(page).getByRole("alert")).toHaveText("That text looks like it holds a secret, so it was not saved.");
  await expect(detail(page).getByRole("textbox", { name: "Edit" })).toHaveValue(secret);
  await detail(page).getByRole("button", { name: "Cancel" }).click();

  // Pinned, and found by the pinned filter.
  await detail(page).getByRole("button", { name: "Pin", exact: true }).click();
  await expect(detail(page).getByTestId("detail-status")).toHaveText("verified · pinned");
  await page.getByLabel("Search memories").fill("");
  await page.getByLabel("Pinned", { exact: true }).check();
  await expect(rows(page)).toHaveCount(1);
  await expect(rows(page).first()).toContainText("Ninja, ccache and mold");
  await page.getByLabel("Pinned", { exact: true }).uncheck();
  await expect(rows(page)).toHaveCount(3);
  await shot(page, "memory-list");

  // Superseded by a new record: the new one is in use, the old one shows what replaced it.
  await detail(page).getByRole("button", { name: "Supersede" }).click();
  await detail(page).getByRole("textbox", { name: "Supersede with" }).fill("The build uses Ninja and mold; ccache is gone.");
  await detail(page).getByRole("button", { name: "Save" }).click();
  await expect(detail(page).getByTestId("memory-text")).toHaveText("The build uses Ninja and mold; ccache is gone.");
  await page.getByLabel("Search memories").fill("ninja");
  await expect(rows(page)).toHaveCount(1);
  await expect(rows(page).first()).toContainText("ccache is gone");
  await page.getByLabel("Filter by status").selectOption("superseded");
  await expect(rows(page)).toHaveCount(1);
  await rows(page).first().click();
  await expect(detail(page).getByTestId("detail-status")).toHaveText(/^superseded/);
  await expect(detail(page).getByTestId("superseded-by")).toHaveText("Superseded by “The build uses Ninja and mold; ccache is gone.”");
  await shot(page, "memory-superseded");

  // The graph draws the records in use, the replacement among them; the list keeps its state meanwhile.
  await page.getByRole("tab", { name: "Graph" }).click();
  const graph = page.getByTestId("memory-graph");
  await expect(graph.locator("circle")).toHaveCount(3);
  await expect(graph).toContainText("The build uses Ninja and mold; ccach…");
  await expect(graph).not.toContainText("The build uses Ninja, ccache and mold.");
  await shot(page, "memory-graph");
  await page.getByRole("tab", { name: "Memories" }).click();
  await expect(page.getByLabel("Filter by status")).toHaveValue("superseded");

  // Undo takes the supersede back: the replacement is gone, the old record in use again.
  await page.getByRole("button", { name: /^Undo superseding/ }).click();
  await expect(page.getByRole("button", { name: /^Undo superseding/ })).toHaveCount(0);
  await expect(rows(page)).toHaveCount(0);
  await page.getByLabel("Filter by status").selectOption("");
  await expect(rows(page)).toHaveCount(1);
  await expect(rows(page).first()).toContainText("The build uses Ninja, ccache and mold.");
  await rows(page).first().click();
  await expect(detail(page).getByTestId("detail-status")).toHaveText("verified · pinned");
  await expect(detail(page).getByTestId("superseded-by")).toHaveCount(0);
  expect(await texts(project)).toEqual([
    "Always run the linter before a commit.",
    "Releases are cut from main every Friday.",
    "The build uses Ninja, ccache and mold.",
  ]);

  // Filtered by kind; a record deleted after a confirmation is gone, and the list keeps the focus.
  await page.getByLabel("Search memories").fill("");
  await page.getByLabel("Filter by kind").selectOption("rule");
  await expect(rows(page)).toHaveCount(1);
  await expect(rows(page).first()).toContainText("Always run the linter before a commit.");
  await page.getByLabel("Filter by kind").selectOption("");
  await page.getByLabel("Never used", { exact: true }).check();
  await expect(rows(page)).toHaveCount(3);
  await page.getByLabel("Never used", { exact: true }).uncheck();
  const extra = await services.call("POST", "/v1/memories", { scope: "global", kind: "preference", text: "Answers are short." });
  expect(extra.status).toBe(201);
  await expect(rows(page)).toHaveCount(4);
  await rows(page).filter({ hasText: "Answers are short." }).click();
  await expect(detail(page).getByText("every project")).toBeVisible();
  await detail(page).getByRole("button", { name: "Delete" }).click();
  await page.getByRole("dialog", { name: "Delete this memory?" }).getByRole("button", { name: "Delete" }).click();
  await expect(rows(page)).toHaveCount(3);
  await expect(page.getByRole("listbox", { name: "Memories" })).toBeFocused();
  expect(await texts(project)).not.toContain("Answers are short.");
});

test("an export imported into a second server gives the same memories; a file over the limit is refused unread", async ({ page, context }) => {
  await openMemory(page, project);
  await page.getByRole("tab", { name: "Settings and transfer" }).click();
  const download = page.waitForEvent("download");
  await page.getByRole("button", { name: "Export memory" }).click();
  const file = await download;
  expect(file.suggestedFilename()).toBe("memory.json");
  exported = join(services.home, "memory.json");
  await file.saveAs(exported);
  await expect(page.getByRole("status").filter({ hasText: "Downloaded memory.json." })).toBeVisible();
  const archive = JSON.parse(readFileSync(exported, "utf8")) as { projects: Array<{ id: string }>; records: unknown[] };
  expect(archive.projects.map((p) => p.id)).toEqual([project]);
  const before = await texts(project);

  // One byte over the limit, and sparse: the page refuses it by its size and sends nothing.
  const big = join(services.home, "big.json");
  const fd = openSync(big, "w");
  closeSync(fd);
  execFileSync("truncate", ["-s", String(maxArchiveFile + 1), big]);
  const imports: string[] = [];
  page.on("request", (r) => {
    if (r.url().includes("/v1/memory/import")) imports.push(r.url());
  });
  await page.getByLabel("Memory archive file").setInputFiles(big);
  await expect(page.getByTestId("import-error")).toHaveText("That archive is larger than an import may be: at most 20 MB and 20,000 records.");
  expect(imports).toEqual([]);
  rmSync(big);

  // A second server with its own database, and a project of another id.
  await freshServer();
  const second = await newProject("shop-copy");
  expect(await texts(second)).toEqual([]);
  // A page of its own: the first one opens on the first project every time it loads.
  await page.close();
  page = await context.newPage();
  await openMemory(page, second);
  await expect(rows(page)).toHaveCount(0);
  await page.getByRole("tab", { name: "Settings and transfer" }).click();
  await page.getByLabel("Memory archive file").setInputFiles(exported);
  await expect(page.getByTestId("import-summary")).toHaveText(`The file holds ${archive.records.length} memories from 1 project.`);
  await expect(page.getByLabel("Project for shop")).toHaveValue(second);
  await shot(page, "memory-import");
  await page.getByRole("button", { name: "Import", exact: true }).click();
  await expect(page.getByTestId("import-report")).toHaveText(`Imported ${archive.records.length}, skipped 0 already known.`);
  expect(await texts(second)).toEqual(before);

  await page.getByRole("tab", { name: "Memories" }).click();
  await expect(rows(page)).toHaveCount(before.length);
  const shown = (await rows(page).locator("span.line-clamp-1").allTextContents()).sort();
  expect(shown).toEqual(before);
  await rows(page).filter({ hasText: "Ninja" }).click();
  await expect(detail(page).getByTestId("detail-status")).toHaveText("verified · pinned");
  await expect(detail(page).getByTestId("memory-revision")).toHaveCount(1);

  // The same file again brings nothing new.
  await page.getByRole("tab", { name: "Settings and transfer" }).click();
  await page.getByLabel("Memory archive file").setInputFiles(exported);
  await page.getByRole("button", { name: "Import", exact: true }).click();
  await expect(page.getByTestId("import-report")).toHaveText(`Imported 0, skipped ${archive.records.length} already known.`);
});

test("settings refuse a budget out of range and keep the draft; a backup copy says why it cannot be made, then lands in the folder", async ({ page }) => {
  const p = await newProject("settings");
  // Reached from the command palette, by keyboard alone.
  await page.addInitScript((id) => localStorage.setItem("morvalix.project", id), p);
  await page.goto("/#/projects");
  await expect(page.getByTestId("services")).toHaveText("services ready");
  await page.keyboard.press("Control+k");
  await page.getByPlaceholder("Go to a screen, a project or an action…").fill("team's memory");
  await page.keyboard.press("Enter");
  await expect(page.getByTestId("memory-count")).toHaveText("0 memories");
  await page.getByRole("tab", { name: "Settings and transfer" }).click();
  const budget = page.getByLabel("Memory budget");
  await budget.fill("200");
  await page.getByRole("button", { name: "Save settings" }).click();
  await expect(page.getByRole("form", { name: "Memory settings" }).getByRole("alert")).toHaveText(
    "The budget is a whole number of characters from 1000 to 50000.",
  );
  await expect(budget).toHaveValue("200");
  await budget.fill("9000");
  await page.getByLabel("Remember from chats on its own").check();
  await page.getByRole("button", { name: "Save settings" }).click();
  await expect(page.getByRole("form", { name: "Memory settings" }).getByRole("status")).toHaveText("Saved.");
  const stored = (await (await services.call("GET", "/v1/settings/memory")).json()) as { auto: boolean; budget_chars: number };
  expect(stored).toMatchObject({ auto: true, budget_chars: 9000 });

  // In a browser the folder picker is the desktop's: the page says so.
  await page.getByRole("button", { name: "Choose folder…" }).click();
  await expect(page.getByTestId("backup-error")).toHaveText("This needs the desktop app.");
  await page.getByRole("button", { name: "Copy now" }).click();
  await expect(page.getByTestId("backup-error")).toHaveText("There is no backup to copy yet.");

  // A backup, and a folder for its copy: the copy lands there.
  expect((await services.call("POST", "/v1/backups")).status).toBe(200);
  const folder = mkdtempSync(join(services.home, "copies-"));
  await copyTo(page, folder);
  await expect(page.getByTestId("backup-error")).toHaveCount(0);
  await expect(page.getByTestId("backup-copy")).not.toHaveText(/none yet|copying/, { timeout: patient(30_000) });
  expect(readdirSync(folder, { recursive: true }).length).toBeGreaterThan(0);
  await shot(page, "memory-settings");

  await page.getByRole("tab", { name: "Plan notes and recalls" }).click();
  await expect(page.getByText("No plan has left a note yet.")).toBeVisible();
  await expect(page.getByText("No role has recalled a memory yet.")).toBeVisible();
  await page.getByRole("tab", { name: "Captures" }).click();
  await expect(page.getByText("Every capture went through.")).toBeVisible();
  await page.getByRole("tab", { name: "Consolidation" }).click();
  await expect(page.getByText("Consolidation has not changed this project's memory yet.")).toBeVisible();
});

test("a chat run's captures are consolidated and the batch undone; the next run's use shows, and the first run's captures are undone", async ({ page }) => {
  // Consolidation steps every second and counts a project idle after two.
  await freshServer({ MORVALIX_DEV_LOOP_PERIODS: "consolidation=1s,consolidation_idle=2s" });
  const p = await newProject("ship");
  expect((await services.call("PUT", "/v1/settings/memory", { auto: true, budget_chars: 12000 })).status).toBe(200);
  // The chat run reports a quota at 50 %, which lets consolidation use claude.
  write("role/1", JSON.stringify({ type: "rate_limit_event", rate_limit_info: { status: "allowed", rateLimitType: "five_hour", utilization: 0.5 } }) + "\n" + assistant("r1", "We deploy with make ship. Releases are cut from main every Friday."));
  const item = (text: string) => ({ op: "add", kind: "fact", text, scope: "project", from: "assistant", quote: text });
  write("memory/1", assistant("c1", JSON.stringify({ items: [item("We deploy with make ship"), item("Releases are cut from main")] })));
  await services.startRunner();
  expect((await services.call("PUT", "/v1/threads/t1", { project_id: p, provider: "claude", title: "e2e" })).status).toBeLessThan(300);
  const started = await services.call("POST", "/v1/runs", { client_request_id: "req-1", thread_id: "t1", provider: "claude", text: "how do we ship?" });
  expect(started.status).toBe(202);
  await expect.poll(() => texts(p), { timeout: patient(60_000) }).toEqual(["Releases are cut from main", "We deploy with make ship"]);

  await openMemory(page, p);
  await expect(rows(page)).toHaveCount(2);
  await rows(page).filter({ hasText: "We deploy with make ship" }).click();
  await expect(detail(page).getByTestId("detail-status")).toHaveText("auto");
  await expect(detail(page).getByRole("button", { name: "Undo what that run remembered" })).toBeVisible();
  const list = (await (await services.call("GET", `/v1/memories?project_id=${p}`)).json()) as { memories: Array<{ id: string; text: string }> };
  const a = list.memories.find((m) => m.text === "We deploy with make ship")!.id;
  const b = list.memories.find((m) => m.text === "Releases are cut from main")!.id;

  await expect.poll(() => existsSync(join(standin, "consolidate-runs", "1", "input")), { timeout: patient(60_000) }).toBe(true);
  const merge = {
    op: "merge",
    ids: [a, b],
    target: a,
    text: "deploy with make ship",
    reason: "one release process",
    evidence: [{ id: a, quote: "make ship" }, { id: b, quote: "cut from main" }],
  };
  write("consolidate/1", assistant("k1", "Done:\n" + JSON.stringify({ operations: [merge] })));

  // The merge reaches the list through the event stream.
  await expect(rows(page)).toHaveCount(1, { timeout: patient(30_000) });
  await expect(rows(page).first()).toContainText("deploy with make ship");
  await page.getByRole("tab", { name: "Consolidation" }).click();
  await expect(page.getByTestId("merges")).toHaveText("1 merge");
  await expect(page.getByTestId("supersedes")).toHaveText("0 records superseded");
  await expect(page.getByTestId("archives")).toHaveText("0 records archived");
  await shot(page, "memory-consolidation");
  await page.getByRole("button", { name: "Undo this batch" }).click();
  await expect(page.getByTestId("consolidation-undone")).toBeVisible();
  await page.getByRole("tab", { name: "Memories" }).click();
  await expect(rows(page)).toHaveCount(2);
  expect(await texts(p)).toEqual(["Releases are cut from main", "We deploy with make ship"]);

  // The next chat run is given the records; the memory's usage shows that run.
  write("role/2", assistant("r2", "Run make ship."));
  const again = await services.call("POST", "/v1/runs", { client_request_id: "req-2", thread_id: "t1", provider: "claude", text: "how do we ship with make ship?" });
  expect(again.status).toBe(202);
  const run = ((await again.json()) as { run_id: string }).run_id;
  await expect
    .poll(async () => ((await (await services.call("GET", `/v1/memory-activity?project_id=${p}`)).json()) as { cells: Array<{ run_id: string }> }).cells.some((c) => c.run_id === run), { timeout: patient(30_000) })
    .toBe(true);
  await page.reload();
  await rows(page).filter({ hasText: "We deploy with make ship" }).click();
  await expect(detail(page).getByTestId("memory-activity")).toContainText(`run ${run.slice(0, 8)}`);
  await shot(page, "memory-usage");

  // A record opens from the graph.
  await page.getByRole("tab", { name: "Graph" }).click();
  const graph = page.getByTestId("memory-graph");
  await expect(graph.locator("circle")).toHaveCount(2);
  await graph.locator("circle", { has: page.locator("title", { hasText: "memory: Releases are cut from main" }) }).click();
  await expect(detail(page).getByTestId("memory-text")).toHaveText("Releases are cut from main");
  await rows(page).filter({ hasText: "We deploy with make ship" }).click();

  // What the first run remembered on its own is taken back whole.
  await detail(page).getByRole("button", { name: "Undo what that run remembered" }).click();
  await expect(rows(page)).toHaveCount(0);
  expect(await texts(p)).toEqual([]);
});

test("a backup folder that links to /etc, or that the server may not write, shows why its copy failed and is left as it was", async ({ page }) => {
  // The server runs as an ordinary account would: as root any folder takes the copy.
  chownSync(services.home, nobody.uid, nobody.gid);
  await freshServer({}, nobody);
  const p = await newProject("guarded", nobody);
  expect((await services.call("POST", "/v1/backups")).status).toBe(200);
  const toEtc = join(services.home, "to-etc");
  symlinkSync("/etc", toEtc);
  const readOnly = mkdtempSync(join(services.home, "read-only-"));
  chmodSync(readOnly, 0o555);

  await openMemory(page, p);
  await page.getByRole("tab", { name: "Settings and transfer" }).click();
  for (const folder of [toEtc, readOnly]) {
    await copyTo(page, folder);
    await expect(page.getByTestId("backup-copy")).toHaveText(/^none yet · The folder is missing or cannot be written\./, { timeout: patient(30_000) });
  }
  await shot(page, "memory-backup-refused");
  expect(readdirSync("/etc").filter((n) => n.startsWith("morvalix-") || n.endsWith(".partial"))).toEqual([]);
  expect(readdirSync(readOnly)).toEqual([]);
});
