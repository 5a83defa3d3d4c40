import { expect, test, type Page } from "@playwright/test";
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { Keyring } from "./keyring";
import { lines, nextRun, writeWhole } from "./standin";
import { patient } from "./patience";
import { Services } from "./services";

const services = new Services();
const artifacts = process.env.MORVALIX_UI_ARTIFACTS!;
const standin = join(services.home, "standin");
let project = "";

async function shot(page: Page, name: string) {
  mkdirSync(artifacts, { recursive: true });
  await page.screenshot({ path: join(artifacts, `${name}.png`), fullPage: false });
}




async function started(n: number): Promise<string> {
  await expect.poll(() => existsSync(join(standin, "role-runs", String(n), "input")), { timeout: patient(30_000) }).toBe(true);
  return readFileSync(join(standin, "role-runs", String(n), "cwd"), "utf8").trim();
}

function answer(n: number, text: string) {
  writeWhole(join(standin, "role", String(n)), lines({ type: "assistant", message: { id: `staff-${n}`, content: [{ type: "text", text }] } }));
}

// One call on "/mcp" as the n-th run's agent makes it, with its own token.
async function mcp(n: number, name: string, args: unknown): Promise<string> {
  const token = readFileSync(join(standin, "role-runs", String(n), "mcp_token"), "utf8");
  const r = await fetch(`http://${services.conn.addr}/mcp`, {
    method: "POST",
    headers: { Authorization: `Bearer ${token}`, "Content-Type": "application/json" },
    body: JSON.stringify({ jsonrpc: "2.0", id: 1, method: "tools/call", params: { name, arguments: args } }),
  });
  expect(r.status).toBe(200);
  const v = (await r.json()) as { result: { isError?: boolean; content: Array<{ text: string }> } };
  expect(v.result.isError ?? false).toBe(false);
  return v.result.content[0]!.text;
}

interface AgentRecord {
  id: string;
  name: string;
  routines: Array<{ id: string; name: string }>;
}

async function agents(): Promise<AgentRecord[]> {
  return (await (await services.call("GET", "/v1/staff/agents")).json()) as AgentRecord[];
}

async function agentNamed(name: string): Promise<AgentRecord> {
  const a = (await agents()).find((x) => x.name === name);
  expect(a, `agent ${name}`).toBeTruthy();
  return a!;
}

async function openStaff(page: Page, agent?: string) {
  await page.addInitScript((id) => localStorage.setItem("morvalix.project", id), project);
  await page.goto("/#/staff");
  await expect(page.getByRole("heading", { level: 1 })).toHaveText("Staff · shop");
  if (agent) await page.getByRole("complementary", { name: "Staff agents" }).getByRole("button", { name: new RegExp(`^${agent}`) }).click();
}

// The routine's start offset in seconds, as the server spreads slots:
// 32-bit FNV-1a of its id, mod 300.
function offsetOf(id: string): number {
  let h = 2166136261;
  for (const c of Buffer.from(id, "utf8")) {
    h ^= c;
    h = Math.imul(h, 16777619) >>> 0;
  }
  return h % 300;
}

// A loopback stand-in for the Telegram Bot API: the bot's name and the
// updates it has, as the test sets them.
class Telegram {
  updates: unknown[] = [];
  private server?: import("node:http").Server;
  url = "";

  async start() {
    const http = await import("node:http");
    this.server = http.createServer((req, res) => {
      res.setHeader("Content-Type", "application/json");
      if (req.url?.endsWith("/getMe")) res.end(JSON.stringify({ ok: true, result: { id: 1, is_bot: true, username: "standin_bot" } }));
      else if (req.url?.endsWith("/getUpdates")) res.end(JSON.stringify({ ok: true, result: this.updates }));
      else {
        res.statusCode = 404;
        res.end(JSON.stringify({ ok: false, description: "Not Found" }));
      }
    });
    await new Promise<void>((resolve) => this.server!.listen(0, "127.0.0.1", resolve));
    const a = this.server.address() as { port: number };
    this.url = `http://127.0.0.1:${a.port}`;
  }

  stop() {
    this.server?.close();
  }
}

const telegram = new Telegram();
// A session bus with its own keyring, where the server keeps the bot's token.
const keyring = new Keyring();

test.describe.configure({ mode: "serial" });

test.beforeAll(async () => {
  await telegram.start();
  await keyring.start();
  await services.startServer({
    MORVALIX_TELEGRAM_URL: telegram.url,
    MORVALIX_TELEGRAM_LINK_HOST: "links.test",
    DBUS_SESSION_BUS_ADDRESS: keyring.address,
  });
  await services.startRunner();
  const folder = join(services.home, "shop");
  mkdirSync(folder, { recursive: true });
  execFileSync("git", ["init", "-q", "-b", "main", folder]);
  project = await services.addProject({ path: folder });
});

test.afterAll(async () => {
  await services.stop();
  telegram.stop();
  keyring.stop();
  rmSync(services.home, { recursive: true, force: true });
});

test.afterEach(async ({}, info) => {
  if (info.status !== info.expectedStatus) await info.attach("services", { body: services.logs() });
});

test("an agent and its routines are made in the window, with the next runs in the schedule's zone; an invalid schedule is refused beside it", async ({ page }) => {
  await openStaff(page);
  await expect(page.getByText("No staff agents yet")).toBeVisible();
  await page.getByRole("button", { name: "New agent" }).click();
  const form = page.getByRole("form", { name: "New staff agent" });
  await form.getByLabel("Name", { exact: true }).fill("Scout");
  await form.getByLabel("Instructions").fill("Watch the shop's prices.");
  await form.getByLabel("When", { exact: true }).selectOption("daily");
  await form.getByLabel("At", { exact: true }).fill("08:30");
  await form.getByLabel("Time zone").fill("Asia/Tokyo");

  // The next runs: 08:30 on three days running, on Tokyo's clock.
  const next = form.getByTestId("next-run");
  await expect.poll(async () => (await next.allTextContents()).slice(0, 3).filter((t) => /08:30 GMT\+9$/.test(t)).length).toBe(3);
  expect(new Set((await next.allTextContents()).slice(0, 3)).size).toBe(3);
  await shot(page, "staff-new-agent");
  await form.getByRole("button", { name: "Create agent" }).click();
  await expect(page.getByTestId("agent-title")).toHaveText("Scout");
  await expect(page.getByTestId("routine")).toHaveCount(1);
  await expect(page.getByTestId("routine").first()).toContainText("Every day at 08:30 (Asia/Tokyo)");

  // A routine every seven minutes is no schedule: the server's code stands
  // beside the schedule, nothing is saved, and every field keeps its text.
  await page.getByRole("button", { name: "New routine" }).click();
  const routine = page.getByRole("form", { name: "New routine" });
  await routine.getByLabel("Routine name").fill("Prices");
  await routine.getByLabel("What to do").fill("Compare today's prices with yesterday's.");
  await routine.getByLabel("When", { exact: true }).selectOption("interval");
  await routine.getByLabel("Every (minutes)").fill("7");
  await routine.getByLabel("Time zone").fill("Europe/Berlin");
  await routine.getByRole("button", { name: "Add routine" }).click();
  await expect(routine.getByTestId("schedule-error")).toContainText("(invalid_request)");
  await expect(routine.getByLabel("Routine name")).toHaveValue("Prices");
  await expect(routine.getByLabel("What to do")).toHaveValue("Compare today's prices with yesterday's.");
  await expect(routine.getByLabel("Every (minutes)")).toHaveValue("7");
  await shot(page, "staff-invalid-schedule");
  expect((await agentNamed("Scout")).routines.map((r) => r.name)).toEqual(["Scout"]);

  // Put right, it is added.
  await routine.getByLabel("Every (minutes)").fill("30");
  await expect(routine.getByTestId("schedule-error")).toHaveCount(0);
  await routine.getByRole("button", { name: "Add routine" }).click();
  await expect(page.getByTestId("routine")).toHaveCount(2);
  await expect(page.getByTestId("routine").nth(1)).toContainText("Every 30 minutes (Europe/Berlin)");
  expect((await agentNamed("Scout")).routines.map((r) => r.name)).toEqual(["Scout", "Prices"]);
});

test("run now produces a report that appears without a reload", async ({ page }) => {
  await openStaff(page, "Scout");
  const prices = page.getByTestId("routine").filter({ hasText: "Prices" });
  await expect(prices).toContainText("writes reports/prices.md");
  const n = nextRun(standin);
  await page.getByRole("button", { name: "Run Prices now" }).click();
  const folder = await started(n);
  await page.getByRole("tab", { name: "Runs" }).click();
  const run = page.getByTestId("staff-run").first();
  await expect(run).toContainText("Scout · Prices");
  await expect(run.getByTestId("staff-run-status")).toHaveText("running");
  // While it works, the run shows its thread as it goes.
  await run.getByRole("button").first().click();
  await expect(page.getByTestId("run-progress")).toBeVisible();

  // The agent writes its report and ends: the open run shows it.
  writeWhole(join(folder, "reports", "prices.md"), "# Three prices went up\n\nShoes, **hats** and socks cost more than yesterday.\n");
  answer(n, "Done.");
  await expect(run.getByTestId("staff-run-status")).toHaveText("done");
  await expect(run).toContainText("Three prices went up");
  const report = page.getByTestId("report");
  await expect(report.getByRole("heading", { name: "Three prices went up" })).toBeVisible();
  await expect(report.locator("strong")).toHaveText("hats");
  await shot(page, "staff-report");
});

test("a routine the agent proposes in its chat is added from its card", async ({ page }) => {
  await openStaff(page, "Scout");
  await page.getByRole("tab", { name: "Chat" }).click();
  const n = nextRun(standin);
  await page.getByLabel("Message to Scout").fill("What else should you watch?");
  await page.getByRole("button", { name: "Send", exact: true }).click();
  await started(n);
  await expect(page.getByTestId("user-message")).toContainText("What else should you watch?");

  // The agent proposes a routine through its tools, and the card comes back
  // to it as the tool's answer.
  const draft = { name: "Weekly digest", instructions: "Sum up the week.", schedule: { kind: "weekly", days: [1], at: "08:00", tz: "Europe/Berlin" }, enabled: true };
  const card = await mcp(n, "propose_routine", draft);
  writeWhole(
    join(standin, "role", String(n)),
    lines(
      { type: "stream_event", event: { type: "message_start", message: { id: `chat-${n}` } } },
      { type: "stream_event", event: { type: "content_block_start", index: 0, content_block: { type: "text", text: "" } } },
      { type: "stream_event", event: { type: "content_block_delta", index: 0, delta: { type: "text_delta", text: "A weekly digest would help." } } },
      { type: "stream_event", event: { type: "content_block_start", index: 1, content_block: { type: "tool_use", id: "call_1", name: "mcp__morvalix__propose_routine" } } },
      { type: "stream_event", event: { type: "message_stop" } },
      { type: "assistant", message: { id: `chat-${n}`, content: [{ type: "text", text: "A weekly digest would help." }, { type: "tool_use", id: "call_1", name: "mcp__morvalix__propose_routine", input: draft }] } },
      { type: "user", message: { content: [{ type: "tool_result", tool_use_id: "call_1", content: card, is_error: false }] } },
      { type: "assistant", message: { id: `chat-${n}-2`, content: [{ type: "text", text: "Add it if you like." }] } },
    ),
  );
  const shown = page.getByTestId("routine-card");
  await expect(shown).toContainText("Weekly digest");
  await expect(shown).toContainText("Mon at 08:00 (Europe/Berlin)");
  await expect(shown).toContainText("reports/weekly-digest.md");
  await shot(page, "staff-chat-card");
  await shown.getByRole("button", { name: "Add routine" }).click();
  await expect(shown.getByRole("button", { name: "Added" })).toBeDisabled();
  expect((await agentNamed("Scout")).routines.map((r) => r.name)).toEqual(["Scout", "Prices", "Weekly digest"]);
  await page.getByRole("tab", { name: "Routines" }).click();
  await expect(page.getByTestId("routine").filter({ hasText: "Weekly digest" })).toHaveCount(1);
});

test("a spreadsheet the agent appends to shows its new row", async ({ page }) => {
  const daily = { kind: "daily", at: "09:00", tz: "Europe/Berlin" };
  const made = await services.call("POST", `/v1/projects/${project}/staff`, {
    name: "Keeper",
    provider: "claude",
    enabled: true,
    schedule: daily,
    outputs: [
      { name: "App", integration: "app" },
      { name: "Keywords", integration: "xlsx", settings: { file: "keywords.xlsx" } },
    ],
  });
  expect(made.status).toBe(201);
  const keeper = await agentNamed("Keeper");
  const n = nextRun(standin);
  expect((await services.call("POST", `/v1/staff/routines/${keeper.routines[0]!.id}/run`)).status).toBe(202);
  await started(n);
  expect(await mcp(n, "append_row", { dataset: "keywords", columns: ["kw", "vol"], values: ["shoes", 120] })).toMatch(/^Row added to /);

  await openStaff(page, "Keeper");
  await page.getByRole("tab", { name: "Folder" }).click();
  await page.getByRole("button", { name: "keywords.xlsx" }).click();
  const view = page.getByTestId("file-view");
  await expect(view.getByRole("columnheader")).toHaveText(["kw", "vol"]);
  await expect(view.getByRole("row")).toHaveCount(2);

  // One more row, and the run ends: the open sheet shows it.
  expect(await mcp(n, "append_row", { dataset: "keywords", columns: ["kw", "vol"], values: ["hats", 80] })).toMatch(/^Row added to /);
  answer(n, "Done.");
  await expect(view.getByRole("row")).toHaveCount(3);
  await expect(view.getByRole("row").nth(2)).toHaveText("hats80");
  await shot(page, "staff-sheet");

  // What else the agent left in its folder: an image and a CSV file.
  const folder = ((await (await services.call("GET", `/v1/staff/agents/${keeper.id}/files`)).json()) as { path: string }).path;
  const png = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==";
  writeFileSync(join(folder, "chart.png"), Buffer.from(png, "base64"));
  writeFileSync(join(folder, "prices.csv"), 'item,price\n"Shoes, red",40\n');
  await page.getByRole("button", { name: "Read the folder again" }).click();
  await page.getByRole("button", { name: "chart.png" }).click();
  const img = view.getByRole("img", { name: "chart.png" });
  await expect(img).toBeVisible();
  expect(await img.evaluate((el) => (el as HTMLImageElement).naturalWidth)).toBe(1);
  await page.getByRole("button", { name: "prices.csv" }).click();
  await expect(view.getByRole("columnheader")).toHaveText(["item", "price"]);
  await expect(view.getByRole("row").nth(1)).toHaveText("Shoes, red40");
});

test("a running run is stopped, its message reaches the inbox, and the agent is switched off, moved and deleted", async ({ page }) => {
  await openStaff(page, "Keeper");
  const n = nextRun(standin);
  await page.getByRole("button", { name: "Run now", exact: true }).click();
  await started(n);
  expect(await mcp(n, "send_message", { title: "Prices", text: "Shoes went up 3%." })).toBe("Sent to App.");
  await page.getByRole("tab", { name: "Runs" }).click();
  const run = page.getByTestId("staff-run").filter({ hasText: "Keeper" }).first();
  await expect(run.getByTestId("staff-run-status")).toHaveText(/claimed|running/);
  await run.getByRole("button", { name: "Stop the run" }).click();
  await expect(run.getByTestId("staff-run-status")).toHaveText("failed");
  await expect(run).toContainText("cancelled");
  // The run's end brings its message in as a toast and into the inbox.
  await expect(page.getByText("Shoes went up 3%.").first()).toBeVisible();
  await page.getByRole("tab", { name: "Inbox" }).click();
  const notice = page.getByTestId("notice").filter({ hasText: "Shoes went up 3%." });
  await expect(notice).toContainText("Prices");
  await expect(notice).toContainText("Keeper");
  await expect.poll(async () => ((await (await services.call("GET", "/v1/staff/notices")).json()) as Array<{ seen_at?: string | null }>).every((x) => !!x.seen_at)).toBe(true);
  await shot(page, "staff-inbox");

  await page.getByRole("tab", { name: "Agents" }).click();
  await page.getByRole("complementary", { name: "Staff agents" }).getByRole("button", { name: /^Keeper/ }).click();
  // The switch follows the server: it turns once the change is stored.
  await page.getByRole("checkbox", { name: "Enabled" }).click();
  await expect(page.getByRole("checkbox", { name: "Enabled" })).not.toBeChecked();
  await expect(page.getByRole("complementary", { name: "Staff agents" }).getByRole("button", { name: /^Keeper/ })).toContainText("off");
  await page.getByLabel("Project", { exact: true }).selectOption({ label: "Drafts" });
  // Out of the project, it is found among all projects' agents.
  await expect(page.getByRole("complementary", { name: "Staff agents" }).getByRole("button", { name: /^Keeper/ })).toHaveCount(0);
  await page.getByLabel("Scope").selectOption("all");
  await page.getByRole("complementary", { name: "Staff agents" }).getByRole("button", { name: /^Keeper/ }).click();
  await page.getByRole("button", { name: "Delete the agent Keeper" }).click();
  await page.getByRole("button", { name: "Delete Keeper and its folder" }).click();
  await expect(page.getByRole("complementary", { name: "Staff agents" }).getByRole("button", { name: /^Keeper/ })).toHaveCount(0);
  expect((await agents()).map((a) => a.name)).not.toContain("Keeper");
});

test("the agent builder proposes an agent in conversation and its card creates it", async ({ page }) => {
  await openStaff(page);
  await page.getByRole("button", { name: "Build with an agent" }).click();
  const n = nextRun(standin);
  await page.getByLabel("Message to the builder").fill("I want to know when shoe prices drop.");
  await page.getByLabel("Message to the builder").press("Enter");
  await started(n);
  const draft = { name: "Shoe prices", instructions: "Check the shoe prices and tell me when one drops.", provider: "claude", schedule: { kind: "daily", at: "09:00", tz: "Europe/Berlin" } };
  const card = await mcp(n, "propose_agent", draft);
  writeWhole(
    join(standin, "role", String(n)),
    lines(
      { type: "stream_event", event: { type: "message_start", message: { id: `build-${n}` } } },
      { type: "stream_event", event: { type: "content_block_start", index: 0, content_block: { type: "tool_use", id: "card_1", name: "mcp__morvalix__propose_agent" } } },
      { type: "stream_event", event: { type: "message_stop" } },
      { type: "assistant", message: { id: `build-${n}`, content: [{ type: "tool_use", id: "card_1", name: "mcp__morvalix__propose_agent", input: draft }] } },
      { type: "user", message: { content: [{ type: "tool_result", tool_use_id: "card_1", content: card, is_error: false }] } },
      { type: "assistant", message: { id: `build-${n}-2`, content: [{ type: "text", text: "Here is the agent." }] } },
    ),
  );
  const shown = page.getByTestId("agent-card");
  await expect(shown).toContainText("Shoe prices");
  await expect(shown).toContainText("Every day at 09:00 (Europe/Berlin)");
  await shot(page, "staff-builder");
  // Edited first: the card's own route creates what the form holds.
  await shown.getByRole("button", { name: "Edit", exact: true }).click();
  const edit = page.getByRole("form", { name: "New staff agent" });
  await expect(edit.getByLabel("Instructions")).toHaveValue("Check the shoe prices and tell me when one drops.");
  await edit.getByLabel("Name", { exact: true }).fill("Shoe watch");
  await edit.getByRole("button", { name: "Create agent" }).click();
  await expect(page.getByTestId("agent-title")).toHaveText("Shoe watch");
  expect((await agents()).filter((a) => a.name.startsWith("Shoe"))).toHaveLength(1);
  const view = (await (await services.call("GET", `/v1/projects/${project}/staff/builder`)).json()) as { created: Record<string, string> };
  expect(Object.keys(view.created)).toEqual(["card_1"]);
});

test("pausing staff keeps a due routine from starting until it is resumed", async ({ page }) => {
  await openStaff(page);
  await page.getByRole("button", { name: "Pause staff" }).click();
  await expect(page.getByTestId("staff-paused")).toBeVisible();
  expect(await (await services.call("GET", "/v1/staff/paused")).json()).toEqual({ paused: true });

  // A routine due in a few seconds: routines are made until one's start
  // offset is under five seconds, the others deleted again.
  const made = await services.call("POST", `/v1/projects/${project}/staff`, { name: "Early", provider: "claude", enabled: true, schedule: { kind: "manual" } });
  expect(made.status).toBe(201);
  const early = ((await made.json()) as { id: string }).id;
  let id = "";
  for (let i = 0; !id && i < 2000; i++) {
    const r = await services.call("POST", `/v1/staff/agents/${early}/routines`, { name: `Soon ${i}`, schedule: { kind: "manual" }, enabled: true });
    expect(r.status).toBe(201);
    const rid = ((await r.json()) as { id: string }).id;
    if (offsetOf(rid) < 5) id = rid;
    else expect((await services.call("DELETE", `/v1/staff/routines/${rid}`)).status).toBe(204);
  }
  expect(id).not.toBe("");
  const once = new Date(Math.floor(Date.now() / 1000) * 1000 + 5000).toISOString();
  const put = await services.call("PUT", `/v1/staff/routines/${id}`, { name: "Soon", schedule: { kind: "once", once }, enabled: true });
  expect(put.status).toBe(200);
  const n = nextRun(standin);
  answer(n, "Done.");

  // The scheduler passes every 30 s: past the slot and a whole pass later,
  // nothing has started.
  await page.waitForTimeout(45_000);
  const runsOf = async () =>
    ((await (await services.call("GET", "/v1/staff/runs?limit=200")).json()) as Array<{ routine_id?: string; status: string }>).filter((r) => r.routine_id === id);
  expect(await runsOf()).toEqual([]);
  expect(existsSync(join(standin, "role-runs", String(n)))).toBe(false);
  await page.getByRole("tab", { name: "Runs" }).click();
  await expect(page.getByTestId("staff-run").filter({ hasText: "Early" })).toHaveCount(0);
  await shot(page, "staff-paused");

  // Resumed, the next pass starts it, and the list shows it without a reload.
  await page.getByRole("button", { name: "Resume staff" }).click();
  await expect(page.getByTestId("staff-paused")).toHaveCount(0);
  await expect(page.getByTestId("staff-run").filter({ hasText: "Early · Soon" })).toHaveCount(1, { timeout: patient(45_000) });
  await expect(page.getByTestId("staff-run").filter({ hasText: "Early · Soon" }).getByTestId("staff-run-status")).toHaveText("done", { timeout: patient(30_000) });
});

test("the Telegram channel is linked with a bot token and its check", async ({ page }) => {
  await openStaff(page);
  await page.getByRole("tab", { name: "Channels" }).click();
  const tg = page.getByTestId("integration-telegram");
  await expect(tg.getByTestId("integration-state")).toHaveText("Not connected");
  await tg.getByLabel("Token").fill("123456:AAbb-cc_DD");
  await tg.getByRole("button", { name: "Link", exact: true }).click();
  await expect(tg.getByTestId("integration-state")).toHaveText("Waiting for the link");
  const next = (await tg.getByTestId("integration-next").textContent()) ?? "";
  expect(next).toMatch(/^\/start \d{6}$/);
  await expect(tg.getByRole("button", { name: /links\.test\/standin_bot\?start=/ })).toBeVisible();
  // The token went to the keyring: the field is empty again.
  await expect(tg.getByLabel("Token")).toHaveValue("");

  // The user sends the code to the bot; the check finds the chat.
  telegram.updates = [{ update_id: 1, message: { text: next, chat: { id: 11, first_name: "Ada" } } }];
  await tg.getByRole("button", { name: "Check", exact: true }).click();
  await expect(tg.getByTestId("integration-state")).toHaveText(/^Connected as @standin_bot/);
  await shot(page, "staff-telegram");
});

// A loopback stand-in for an outside API an agent's template calls: it
// answers with what it was asked, and keeps the headers it got.
class Api {
  seen: Array<{ url: string; headers: Record<string, string | string[] | undefined> }> = [];
  private server?: import("node:http").Server;
  url = "";

  async start() {
    const http = await import("node:http");
    this.server = http.createServer((req, res) => {
      this.seen.push({ url: req.url ?? "", headers: req.headers });
      res.setHeader("Content-Type", "application/json");
      res.end(JSON.stringify({ items: [{ name: "shoes", price: 40 }], asked: req.url }));
    });
    await new Promise<void>((resolve) => this.server!.listen(0, "127.0.0.1", resolve));
    this.url = `http://127.0.0.1:${(this.server.address() as { port: number }).port}`;
  }

  stop() {
    this.server?.close();
  }
}

interface StoredAgent {
  tools: unknown;
  plugins: unknown;
  api_templates: string[];
  outputs: unknown[];
  own_skills: unknown[];
}

async function stored(name: string): Promise<StoredAgent> {
  return (await agentNamed(name)) as unknown as StoredAgent;
}

test("an API template is made and tried in the window, its secret kept out of sight, and given to an agent", async ({ page }) => {
  const api = new Api();
  await api.start();
  try {
    await openStaff(page);
    await page.getByRole("tab", { name: "API templates" }).click();
    await page.getByRole("button", { name: "New template" }).click();
    const form = page.getByRole("form", { name: "New template" });
    await form.getByLabel("Template name").fill("prices");
    await form.getByLabel("Description").fill("Today's prices of one kind of item.");
    await form.getByLabel("URL").fill(`${api.url}/items?q={{q}}`);
    await form.getByRole("button", { name: "Parameter" }).click();
    await form.getByLabel("Parameter", { exact: true }).fill("q");
    await form.getByLabel("required").check();
    await form.getByLabel("Meaning").fill("the kind of item");
    await form.getByLabel("Secret header").fill("X-Key");
    await form.getByLabel("Secret", { exact: true }).fill("k-123-secret");
    await form.getByRole("button", { name: "Add template" }).click();

    const shown = page.getByTestId("template").filter({ hasText: "prices" });
    await expect(shown).toContainText(`GET ${api.url}/items?q={{q}}`);
    await expect(shown).toContainText("Today's prices of one kind of item.");
    // The secret went to the keychain: the server says only that one is kept.
    const listed = (await (await services.call("GET", `/v1/projects/${project}/staff/templates`)).json()) as Array<{ id: string; has_secret: boolean }>;
    expect(listed).toHaveLength(1);
    expect(listed[0]!.has_secret).toBe(true);
    expect(JSON.stringify(listed)).not.toContain("k-123-secret");

    // Tried with a value, it calls the API with the secret header and shows the answer.
    await shown.getByLabel("q", { exact: true }).fill("red shoes");
    await shown.getByRole("button", { name: "Try it" }).click();
    const answer = shown.getByTestId("template-answer");
    await expect(answer).toContainText("HTTP 200");
    await expect(answer).toContainText('"price":40');
    expect(api.seen.at(-1)!.url).toBe("/items?q=red+shoes");
    expect(api.seen.at(-1)!.headers["x-key"]).toBe("k-123-secret");
    await shot(page, "staff-templates");

    // Edited, the secret field stays empty and says one is kept.
    await shown.getByRole("button", { name: "Edit" }).click();
    const edit = page.getByRole("form", { name: "Edit prices" });
    await expect(edit.getByLabel("Secret", { exact: true })).toHaveValue("");
    await expect(edit).toContainText("A secret is kept; leave empty to keep it.");
    await edit.getByRole("button", { name: "Cancel" }).click();

    // The agent is given the template in its settings.
    await page.getByRole("tab", { name: "Agents" }).click();
    await page.getByRole("complementary", { name: "Staff agents" }).getByRole("button", { name: /^Scout/ }).click();
    await page.getByRole("tab", { name: "Settings" }).click();
    const settings = page.getByRole("form", { name: "Edit Scout" });
    await settings.getByRole("group", { name: "API templates" }).getByRole("checkbox", { name: "prices" }).check();
    await settings.getByRole("button", { name: "Save agent" }).click();
    await expect.poll(async () => (await stored("Scout")).api_templates).toEqual([listed[0]!.id]);
  } finally {
    api.stop();
  }
});

test("an agent's outputs, tools and own skills are edited in its settings; a refusal stands beside its field and nothing typed is lost", async ({ page }) => {
  const before = await stored("Scout");
  expect(before.outputs).toEqual([{ name: "App", integration: "app" }]);
  await openStaff(page, "Scout");
  await page.getByRole("tab", { name: "Settings" }).click();
  const form = page.getByRole("form", { name: "Edit Scout" });

  // A spreadsheet output without its file, a skill and a narrower tool set.
  await form.getByRole("button", { name: "Output", exact: true }).click();
  const sheet = form.getByRole("group", { name: "Output 2" });
  await sheet.getByLabel("Output name").fill("Keywords");
  await sheet.getByLabel("Goes to").selectOption({ label: "A spreadsheet" });
  await form.getByRole("button", { name: "Skill", exact: true }).click();
  const skill = form.getByRole("group", { name: "Skill 1" });
  await skill.getByLabel("Skill name").fill("pricing");
  await skill.getByLabel("When to use it").fill("when a price looks odd");
  await skill.getByLabel("Steps").fill("Compare with last week's price.");
  const tools = form.getByRole("group", { name: "Built-in tools" });
  await tools.getByRole("checkbox", { name: "Use the browser" }).uncheck();
  await tools.getByRole("checkbox", { name: "Fetch web pages" }).check();
  await form.getByRole("checkbox", { name: "All MCP servers" }).uncheck();
  await form.getByLabel("Only these MCP servers").fill("github");
  await form.getByRole("button", { name: "Save agent" }).click();

  await expect(sheet.getByRole("alert")).toContainText("(invalid_request)");
  await expect(form.getByRole("alert")).toHaveCount(1);
  await expect(sheet.getByLabel("File")).toHaveAttribute("aria-invalid", "true");
  await expect(sheet.getByLabel("Output name")).toHaveValue("Keywords");
  await expect(skill.getByLabel("Steps")).toHaveValue("Compare with last week's price.");
  await expect(form.getByLabel("Only these MCP servers")).toHaveValue("github");
  await shot(page, "staff-agent-outputs-refused");
  expect(await stored("Scout")).toEqual(before);

  // The file given, everything is stored as typed.
  await sheet.getByLabel("File").fill("keywords.xlsx");
  await expect(sheet.getByRole("alert")).toHaveCount(0);
  await form.getByRole("button", { name: "Save agent" }).click();
  await expect(page.getByRole("tab", { name: "Routines", selected: true })).toBeVisible();
  const after = await stored("Scout");
  expect(after.outputs).toEqual([
    { name: "App", integration: "app" },
    { name: "Keywords", integration: "xlsx", settings: { file: "keywords.xlsx" } },
  ]);
  expect(after.own_skills).toEqual([{ name: "pricing", description: "when a price looks odd", body: "Compare with last week's price." }]);
  expect(after.tools).toEqual({ builtin: ["repo_read", "edit", "web_fetch"], mcp: ["github"], skills: "all" });
  expect(after.api_templates).toEqual(before.api_templates);

  // Read back, the form shows what was stored.
  await page.getByRole("tab", { name: "Settings" }).click();
  await expect(form.getByRole("group", { name: "Output 2" }).getByLabel("File")).toHaveValue("keywords.xlsx");
  await expect(form.getByRole("group", { name: "Skill 1" }).getByLabel("Skill name")).toHaveValue("pricing");
  await expect(form.getByLabel("Only these MCP servers")).toHaveValue("github");
  await shot(page, "staff-agent-outputs");
});

test.describe("in a browser whose clock is New York's", () => {
  test.use({ timezoneId: "America/New_York" });

  test("a one-off routine is set on the clock of its own zone", async ({ page }) => {
    await openStaff(page, "Scout");
    await page.getByRole("button", { name: "New routine" }).click();
    const routine = page.getByRole("form", { name: "New routine" });
    await routine.getByLabel("Routine name").fill("New year sale");
    await routine.getByLabel("When", { exact: true }).selectOption("once");
    await routine.getByLabel("On", { exact: true }).fill("2027-01-05T09:00");
    await routine.getByLabel("Time zone").fill("Asia/Tokyo");
    // Its next run is 09:00 on Tokyo's clock (and the routine's few seconds).
    await expect(routine.getByTestId("next-run")).toHaveCount(1);
    await expect(routine.getByTestId("next-run")).toContainText(/Tue, 5 Jan 2027(, | )09:0\d GMT\+9/);
    await routine.getByRole("button", { name: "Add routine" }).click();
    await expect(page.getByTestId("routine").filter({ hasText: "New year sale" })).toHaveCount(1);
    const all = (await (await services.call("GET", "/v1/staff/agents")).json()) as Array<{ name: string; routines: Array<{ name: string; schedule: { once?: string } }> }>;
    const once = all.find((a) => a.name === "Scout")!.routines.find((r) => r.name === "New year sale")!.schedule.once;
    expect(new Date(once!).toISOString()).toBe("2027-01-05T00:00:00.000Z");
    // Opened again, it reads as it was typed.
    await page.getByTestId("routine").filter({ hasText: "New year sale" }).getByRole("button", { name: /^Edit/ }).click();
    await expect(page.getByRole("form", { name: "Edit New year sale" }).getByLabel("On", { exact: true })).toHaveValue("2027-01-05T09:00");
  });
});

test("a message the agent sends while it works reaches the inbox before the run ends", async ({ page }) => {
  const made = await services.call("POST", `/v1/projects/${project}/staff`, { name: "Herald", provider: "claude", enabled: true, schedule: { kind: "manual" } });
  expect(made.status).toBe(201);
  const herald = await agentNamed("Herald");
  await openStaff(page, "Herald");
  await page.getByRole("tab", { name: "Inbox" }).click();
  const n = nextRun(standin);
  expect((await services.call("POST", `/v1/staff/routines/${herald.routines[0]!.id}/run`)).status).toBe(202);
  await started(n);
  expect(await mcp(n, "send_message", { title: "Socks", text: "Socks are sold out." })).toBe("Sent to App.");
  // The agent's stream tells of the call and its answer, and the run goes on.
  writeWhole(
    join(standin, "ask", String(n)),
    lines(
      { type: "stream_event", event: { type: "message_start", message: { id: `herald-${n}` } } },
      { type: "stream_event", event: { type: "content_block_start", index: 0, content_block: { type: "text", text: "" } } },
      { type: "stream_event", event: { type: "content_block_start", index: 1, content_block: { type: "tool_use", id: "msg_1", name: "mcp__morvalix__send_message" } } },
      { type: "stream_event", event: { type: "message_stop" } },
      { type: "assistant", message: { id: `herald-${n}`, content: [{ type: "tool_use", id: "msg_1", name: "mcp__morvalix__send_message", input: { title: "Socks", text: "Socks are sold out." } }] } },
      { type: "user", message: { content: [{ type: "tool_result", tool_use_id: "msg_1", content: "Sent to App.", is_error: false }] } },
    ),
  );
  await expect(page.getByTestId("notice").filter({ hasText: "Socks are sold out." })).toHaveCount(1);
  const runs = (await (await services.call("GET", "/v1/staff/runs?limit=200")).json()) as Array<{ id: string; agent_id: string; status: string }>;
  const run = runs.find((r) => r.agent_id === herald.id)!;
  expect(run.status).toBe("running");
  await shot(page, "staff-notice-mid-run");
  expect((await services.call("POST", `/v1/staff/runs/${run.id}/stop`)).status).toBe(204);
});
