import { expect, test } from "@playwright/test";
import { existsSync, mkdirSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { lines, nextRun, writeWhole } from "./standin";
import { newChat, shot } from "./chat";
import { patient } from "./patience";
import { Services } from "./services";

const services = new Services();
const standin = join(services.home, "standin");
// Files of the stand-in's folder, written whole.
const write = (rel: string, text: string) => writeWhole(join(standin, rel), text);

test.describe.configure({ mode: "serial" });

test.beforeAll(async () => {
  // Codex starts signed out; claude is signed in.
  mkdirSync(join(standin, "codex"), { recursive: true });
  writeFileSync(join(standin, "codex", "login"), "Not logged in\n");
  await services.startServer();
  await services.startRunner();
});

test.afterAll(async () => {
  await services.stop();
  rmSync(services.home, { recursive: true, force: true });
});

test.afterEach(async ({}, info) => {
  if (info.status !== info.expectedStatus) await info.attach("services", { body: services.logs() });
});

test("a message with an attachment streams its answer, asks for a tool, and completes once allowed", async ({ page }) => {
  // The first run's opening: text in two deltas, a tool call, and a request to run it.
  write(
    "ask/1",
    lines(
      { type: "stream_event", event: { type: "message_start", message: { id: "msg1" } } },
      { type: "stream_event", event: { type: "content_block_start", index: 0, content_block: { type: "text", text: "" } } },
      { type: "stream_event", event: { type: "content_block_delta", index: 0, delta: { type: "text_delta", text: "Reading the **file** " } } },
      { type: "stream_event", event: { type: "content_block_delta", index: 0, delta: { type: "text_delta", text: "now." } } },
      { type: "stream_event", event: { type: "content_block_start", index: 1, content_block: { type: "tool_use", id: "tu-1", name: "Bash" } } },
      { type: "stream_event", event: { type: "message_stop" } },
      { type: "assistant", message: { id: "msg1", content: [{ type: "text", text: "Reading the **file** now." }, { type: "tool_use", id: "tu-1", name: "Bash", input: { command: "cat notes.txt" } }] } },
      { type: "control_request", request_id: "ask-1", request: { subtype: "can_use_tool", tool_name: "Bash", input: { command: "cat notes.txt" }, tool_use_id: "tu-1" } },
    ),
  );
  await newChat(page);
  await page.getByTestId("file-input").setInputFiles({ name: "notes.txt", mimeType: "text/plain", buffer: Buffer.from("hello from the file\n") });
  await expect(page.getByTestId("upload")).toHaveText(/notes\.txt/);
  await expect(page.getByTestId("upload").locator(".animate-spin")).toHaveCount(0);
  await page.getByLabel("Message", { exact: true }).fill("What does the file say?");
  await page.getByRole("button", { name: "Send", exact: true }).click();

  const user = page.getByTestId("user-message");
  await expect(user).toContainText("What does the file say?");
  await expect(user.getByRole("list", { name: "Attachments" })).toContainText("notes.txt");
  await expect(page.getByLabel("Message", { exact: true })).toHaveValue("");

  // The text is on screen while the run still works.
  const text = page.getByTestId("agent-text").first();
  await expect(text).toContainText("Reading the file now.");
  await expect(text.locator("strong")).toHaveText("file");
  await expect(page.getByTestId("run-status")).toHaveText("Working…");

  const card = page.getByTestId("permission-card");
  await expect(card).toContainText("Allow Bash?");
  await expect(card).toContainText("cat notes.txt");
  await shot(page, "chat-permission");
  await card.getByRole("button", { name: "Allow once" }).click();
  await expect(card.getByTestId("permission-outcome")).toHaveText("Allowed.");

  write(
    "role/1",
    lines(
      { type: "user", message: { content: [{ type: "tool_result", tool_use_id: "tu-1", content: "hello from the file", is_error: false }] } },
      { type: "assistant", message: { id: "msg2", content: [{ type: "text", text: "The file says:\n\n```ts\nconst greeting = \"hello from the file\";\n```" }] } },
      { type: "result", subtype: "success", total_cost_usd: 0.0123, usage: { input_tokens: 120, output_tokens: 30 } },
    ),
  );
  await expect(page.getByTestId("run-status")).toHaveText("Done");
  await expect(page.getByTestId("run-usage")).toHaveText("120 in · 30 out · $0.0123");
  await expect(page.getByTestId("agent-text").nth(1)).toContainText('const greeting = "hello from the file";');
  // The code block is highlighted: its keyword carries a token class.
  await expect(page.getByTestId("agent-text").nth(1).locator(".tok-keyword").first()).toHaveText("const");

  const tool = page.getByTestId("tool-card");
  await expect(tool.getByTestId("tool-status")).toHaveText(/done/);
  await tool.getByRole("button", { name: /Bash: cat notes\.txt/ }).click();
  await expect(tool.getByTestId("tool-output")).toHaveText("hello from the file");
  await shot(page, "chat-run-done");

  // The agent received the file with its message.
  const input = readdirSync(join(standin, "role-runs"));
  expect(input).toContain("1");

  // A reload reads the same history back from the server.
  await page.reload();
  await expect(page.getByTestId("user-message")).toContainText("What does the file say?");
  await expect(page.getByTestId("agent-text").first()).toContainText("Reading the file now.");
  await expect(page.getByTestId("tool-card")).toBeVisible();
  await expect(page.getByTestId("permission-card").getByTestId("permission-outcome")).toHaveText("Allowed.");
  await expect(page.getByTestId("run-status")).toHaveText("Done");

  // The second run works until it is stopped.
  await page.getByLabel("Message", { exact: true }).fill("Now wait.");
  await page.getByLabel("Message", { exact: true }).press("Enter");
  const second = page.getByTestId("run-footer").nth(1);
  await expect(second.getByTestId("run-status")).toHaveText(/Starting…|Working…/);
  await expect.poll(() => existsSync(join(standin, "role-runs", "2", "input"))).toBe(true);
  await second.getByRole("button", { name: "Stop" }).click();
  await expect(second).toHaveAttribute("data-status", "cancelled", { timeout: patient(30_000) });
  await expect(second.getByTestId("run-status")).toHaveText("Cancelled");
  await shot(page, "chat-cancelled");
});

test("a signed-out agent shows its sign-in hint and sends nothing", async ({ page }) => {
  await newChat(page);
  await page.getByLabel("Agent", { exact: true }).selectOption("codex");
  await expect(page.getByTestId("signin-hint")).toContainText("Not signed in");
  await page.getByLabel("Message", { exact: true }).fill("Hello codex");
  await expect(page.getByRole("button", { name: "Send", exact: true })).toBeDisabled();
  await page.getByLabel("Message", { exact: true }).press("Enter");
  await shot(page, "chat-signed-out");
  await expect(page.getByLabel("Message", { exact: true })).toHaveValue("Hello codex");
  await expect(page.getByTestId("user-message")).toHaveCount(0);
  expect(existsSync(join(standin, "codex-runs"))).toBe(false);
});

test("a message typed while the server is down stays with the error and is sent once it is back", async ({ page }) => {
  const n = nextRun(standin);
  write(`role/${n}`, lines({ type: "assistant", message: { id: "m3", content: [{ type: "text", text: "Back again." }] } }));
  await newChat(page);
  await services.killServer();
  await expect(page.getByTestId("services")).toHaveText("server not running");
  await page.getByLabel("Message", { exact: true }).fill("Are you there?");
  await page.getByRole("button", { name: "Send", exact: true }).click();
  await expect(page.getByTestId("composer-error")).toContainText("The server is not running.");
  await expect(page.getByLabel("Message", { exact: true })).toHaveValue("Are you there?");
  await shot(page, "chat-server-down");

  await services.startServer();
  await expect(page.getByTestId("user-message")).toContainText("Are you there?", { timeout: patient(30_000) });
  await expect(page.getByLabel("Message", { exact: true })).toHaveValue("");
  await expect(page.getByTestId("composer-error")).toHaveCount(0);
  // Sent once: the thread holds one run. It reaches the agent when the
  // runner has found the new server first; else it fails for want of one.
  await expect(page.getByTestId("run-footer")).toHaveCount(1);
  await expect(page.getByTestId("run-footer")).toHaveAttribute("data-status", /^(completed|failed)$/, { timeout: patient(30_000) });
  if ((await page.getByTestId("run-footer").getAttribute("data-status")) === "completed") {
    await expect(page.getByTestId("agent-text")).toHaveText("Back again.");
  } else {
    await expect(page.getByTestId("run-status")).toContainText("runner");
    rmSync(join(standin, "role", String(n)));
  }
});

test("a message written while the agent works waits in the queue and starts when the run ends", async ({ page }) => {
  const n = nextRun(standin);
  write(`role/${n + 1}`, lines({ type: "assistant", message: { id: "m5", content: [{ type: "text", text: "Second answer." }] } }));
  await newChat(page);
  await page.getByLabel("Message", { exact: true }).fill("First question");
  await page.getByLabel("Message", { exact: true }).press("Enter");
  await expect.poll(() => existsSync(join(standin, "role-runs", String(n), "input"))).toBe(true);
  await expect(page.getByRole("button", { name: "Queue", exact: true })).toBeVisible();
  await page.getByLabel("Message", { exact: true }).fill("Second question");
  await page.getByRole("button", { name: "Queue", exact: true }).click();
  await expect(page.getByTestId("queue-count")).toHaveText("1 waiting");
  await expect(page.getByLabel("Message", { exact: true })).toHaveValue("");
  await shot(page, "chat-queued");

  write(`role/${n}`, lines({ type: "assistant", message: { id: "m4", content: [{ type: "text", text: "First answer." }] } }));
  await expect(page.getByTestId("user-message")).toHaveCount(2);
  await expect(page.getByTestId("user-message").nth(1)).toContainText("Second question");
  await expect(page.getByTestId("agent-text").nth(1)).toHaveText("Second answer.");
  await expect(page.getByTestId("queue-count")).toHaveCount(0);
  await expect(page.getByTestId("run-footer").nth(1)).toHaveAttribute("data-status", "completed");

  // The same screen in the system's dark theme and a small window.
  await page.emulateMedia({ colorScheme: "dark" });
  await shot(page, "chat-dark");
  await page.setViewportSize({ width: 1024, height: 700 });
  await shot(page, "chat-1024x700");
});

// The agent's side of "/mcp" for a running role run: one tool call.
async function callTool(n: number, name: string, args: unknown): Promise<unknown> {
  const token = readFileSync(join(standin, "role-runs", String(n), "mcp_token"), "utf8");
  const res = await fetch(`http://${services.conn.addr}/mcp`, {
    method: "POST",
    headers: { Authorization: `Bearer ${token}`, "Content-Type": "application/json" },
    body: JSON.stringify({ jsonrpc: "2.0", id: 1, method: "tools/call", params: { name, arguments: args } }),
  });
  expect(res.status).toBe(200);
  const answer = (await res.json()) as { result: { content: Array<{ text: string }> } };
  return JSON.parse(answer.result.content[0]!.text);
}

test("an agent's approval card is answered in the chat, and its request to show a screen is followed", async ({ page }) => {
  const n = nextRun(standin);
  await newChat(page);
  await page.getByLabel("Message", { exact: true }).fill("Run the tests in a terminal");
  await page.getByLabel("Message", { exact: true }).press("Enter");
  await expect.poll(() => existsSync(join(standin, "role-runs", String(n), "input"))).toBe(true);

  const asked = callTool(n, "terminal_run", { command: "make test", name: "tests" });
  const card = page.getByTestId("permission-card");
  await expect(card).toContainText("Run a command in a terminal?");
  await expect(card).toContainText("make test");
  await shot(page, "chat-approval");
  await card.getByRole("button", { name: "Deny" }).click();
  expect(await asked).toEqual({ code: "action_denied" });
  await expect(card.getByTestId("permission-outcome")).toHaveText("Denied.");

  expect(await callTool(n, "app_open", { screen: "settings" })).toEqual({ status: "requested" });
  await expect(page).toHaveURL(/#\/settings$/);
  await expect(page.getByRole("heading", { name: "Settings", level: 1 })).toBeVisible();

  write(`role/${n}`, lines({ type: "assistant", message: { id: "m6", content: [{ type: "text", text: "Understood." }] } }));
});

test("a chat is renamed, archived and brought back from the list", async ({ page }) => {
  await newChat(page);
  const chats = page.getByRole("complementary", { name: "Chats" });
  const id = decodeURIComponent(new URL(page.url()).hash.replace("#/chat/", ""));
  const row = chats.locator("li", { has: page.locator(`a[href="#/chat/${encodeURIComponent(id)}"]`) });
  await row.hover();
  await row.getByRole("button", { name: "Rename New chat" }).click();
  const dialog = page.getByRole("dialog", { name: "Rename the chat" });
  await dialog.getByLabel("Title").fill("Release notes");
  await dialog.getByRole("button", { name: "Rename" }).click();
  await expect(dialog).toBeHidden();
  await expect(page.getByTestId("thread-title")).toHaveText("Release notes");
  const renamed = chats.getByRole("link", { name: "Release notes" });
  await expect(renamed).toBeVisible();

  await row.getByRole("button", { name: "Archive Release notes" }).click();
  await expect(renamed).toHaveCount(0);
  await chats.getByRole("button", { name: /^Archived \(\d+\)$/ }).click();
  await expect(chats.getByRole("list", { name: "Archived chats" }).getByRole("link", { name: "Release notes" })).toBeVisible();
  await chats.getByRole("button", { name: "Unarchive Release notes" }).click();
  await chats.getByRole("button", { name: "Back to the chats" }).click();
  await expect(chats.getByRole("list", { name: "Chats" }).getByRole("link", { name: "Release notes" })).toBeVisible();
  const list = (await (await services.call("GET", "/v1/threads")).json()) as { threads: Array<{ title: string; archived_at: string | null }> };
  expect(list.threads.find((t) => t.title === "Release notes")?.archived_at).toBeNull();
});

test("a thread of 5,000 events scrolls without a blank frame and keeps the reader's place while the agent writes", async ({ page }) => {
  const put = await services.call("PUT", "/v1/threads/long-one", { project_id: "drafts", provider: "claude", title: "long-one", access: "full" });
  expect(put.status).toBe(200);
  // Each answer of the stand-in is two events: the message and its text.
  const answers: unknown[] = [];
  for (let i = 0; i < 2500; i++) {
    answers.push({ type: "assistant", message: { id: `a${i}`, content: [{ type: "text", text: `Answer ${i}: ${"some words ".repeat(1 + (i % 9))}` }] } });
  }
  const n = nextRun(standin);
  write(`role/${n}`, lines(...answers));
  const start = (text: string) =>
    services.call("POST", "/v1/runs", { client_request_id: crypto.randomUUID(), thread_id: "long-one", provider: "claude", text });
  expect((await start("talk a lot")).status).toBe(202);
  await expect
    .poll(
      async () => ((await (await services.call("GET", "/v1/threads/long-one/history")).json()) as { events: Array<{ type: string }> }).events.some((e) => e.type === "run.completed"),
      { timeout: patient(90_000) },
    )
    .toBe(true);

  await page.goto("/#/chat/long-one");
  await expect(page.getByTestId("run-footer")).toHaveAttribute("data-status", "completed", { timeout: patient(30_000) });
  await expect(page.getByTestId("agent-text").last()).toContainText("Answer 2499:");

  // Up through the whole thread a screen a frame: every painted frame has
  // rows over the whole visible area.
  const scrolled = await page.evaluate(async () => {
    const el = document.querySelector('[data-testid="thread-scroller"]') as HTMLElement;
    const frame = () => new Promise<void>((r) => requestAnimationFrame(() => r()));
    let blanks = 0;
    let frames = 0;
    while (el.scrollTop > 0) {
      el.scrollTop = Math.max(0, el.scrollTop - el.clientHeight);
      await frame();
      frames++;
      const view = el.getBoundingClientRect();
      const rows = [...el.querySelectorAll("[data-index]")].map((r) => r.getBoundingClientRect());
      if (!rows.length || Math.min(...rows.map((r) => r.top)) > view.top + 1 || Math.max(...rows.map((r) => r.bottom)) < view.bottom - 1) blanks++;
    }
    return { blanks, frames };
  });
  expect(scrolled.frames).toBeGreaterThan(50);
  expect(scrolled.blanks).toBe(0);
  await expect(page.getByTestId("user-message").first()).toContainText("talk a lot");

  // Read somewhere in the middle while a new run writes below.
  const scroller = page.getByTestId("thread-scroller");
  await scroller.evaluate((el) => (el.scrollTop = el.scrollHeight / 2));
  const anchor = page.getByTestId("agent-text").nth(3);
  const text = await anchor.textContent();
  const before = await anchor.evaluate((el) => el.getBoundingClientRect().top);
  write(`role/${n + 1}`, lines({ type: "assistant", message: { id: "late", content: [{ type: "text", text: "A late answer." }] } }));
  expect((await start("one more")).status).toBe(202);
  await expect(page.getByRole("button", { name: "Latest" })).toBeVisible();
  // The page has had the new run's end (below, out of the rows drawn): its
  // stream's cursor passed the history's.
  let last = 0;
  await expect
    .poll(async () => {
      const h = (await (await services.call("GET", "/v1/threads/long-one/history")).json()) as { cursor: number; events: Array<{ type: string }> };
      last = h.cursor;
      return h.events.filter((e) => e.type === "run.completed").length;
    })
    .toBe(2);
  await expect
    .poll(() => page.evaluate(() => Number(sessionStorage.getItem("morvalix.events.cursor") ?? "0")))
    .toBeGreaterThanOrEqual(last);
  const still = page.getByTestId("agent-text").filter({ hasText: text! }).first();
  expect(Math.abs((await still.evaluate((el) => el.getBoundingClientRect().top)) - before)).toBeLessThan(2);
  await page.getByRole("button", { name: "Latest" }).click();
  await expect(page.getByText("A late answer.")).toBeInViewport();
  await shot(page, "chat-long-thread");
});
