import { expect, test, type Page } from "@playwright/test";
import { createServer, type IncomingMessage, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { NetLog } from "./netlog";
import { patient } from "./patience";
import { Services } from "./services";
import { git } from "./team";

const services = new Services();
const artifacts = process.env.MORVALIX_UI_ARTIFACTS!;
const SECRET = "tok-8c1f-Priv4te-Value";
const MASK = "\u2022".repeat(6);

async function shot(page: Page, name: string) {
  mkdirSync(artifacts, { recursive: true });
  await page.screenshot({ path: join(artifacts, `${name}.png`), fullPage: true });
}

// The outside API the requests go to: a loopback server that answers in
// JSON, echoes what it was sent, and for /slow waits a little first so a
// batch is seen in progress.
interface Seen {
  method: string;
  url: string;
  auth: string;
}
let api: Server;
let apiBase = "";
const seen: Seen[] = [];

function body(req: IncomingMessage): Promise<string> {
  return new Promise((resolve) => {
    let data = "";
    req.setEncoding("utf8");
    req.on("data", (d: string) => (data += d));
    req.on("end", () => resolve(data));
  });
}

async function startApi() {
  api = createServer(async (req, res) => {
    const text = await body(req);
    const url = new URL(req.url ?? "/", "http://stand.in");
    seen.push({ method: req.method ?? "", url: url.pathname + url.search, auth: req.headers.authorization ?? "" });
    const reply = (status: number, v: unknown) => {
      res.writeHead(status, { "Content-Type": "application/json", "X-Stand-In": "yes" });
      res.end(JSON.stringify(v));
    };
    if (url.pathname === "/items" && req.method === "GET") {
      return reply(200, {
        items: [
          { id: 1, name: "first" },
          { id: 2, name: "second" },
        ],
        page: url.searchParams.get("page"),
        // The outside service echoing what it was sent: the private token
        // comes back in the answer, where the page must never see it.
        you_sent: req.headers.authorization ?? "",
      });
    }
    if (url.pathname === "/items" && req.method === "POST") return reply(201, { created: JSON.parse(text || "{}") });
    if (url.pathname.startsWith("/slow/")) {
      await new Promise((r) => setTimeout(r, 700));
      return reply(200, { step: Number(url.pathname.slice(6)) });
    }
    reply(404, { error: "no such route" });
  });
  await new Promise<void>((resolve) => api.listen(0, "127.0.0.1", resolve));
  apiBase = `http://127.0.0.1:${(api.address() as AddressInfo).port}`;
}

let project = "";
let repo = "";

const itemsFile = () => `### List items
# @name list
GET {{baseUrl}}/items
Authorization: Bearer {{token}}
# @expect status == 200

### Add an item
POST {{baseUrl}}/items
Content-Type: application/json

{"name": "third"}
`;

const batchFile = () => `### Step one
GET {{baseUrl}}/slow/1
# @expect status == 200

### Step two
GET {{baseUrl}}/slow/2
# @expect body.step == 2

### Step three
GET {{baseUrl}}/slow/3
# @expect body.step == 4
`;

test.describe.configure({ mode: "serial" });

test.beforeAll(async () => {
  await startApi();
  await services.startServer();
  await services.startRunner();
  repo = join(mkdtempSync(join(services.home, "api-")), "shop");
  mkdirSync(join(repo, "api"), { recursive: true });
  git(repo, "init", "-q", "-b", "main");
  writeFileSync(join(repo, "README.md"), "# shop\n");
  writeFileSync(join(repo, "http-client.env.json"), JSON.stringify({ dev: { baseUrl: apiBase } }));
  writeFileSync(join(repo, "http-client.private.env.json"), JSON.stringify({ dev: { token: SECRET } }));
  writeFileSync(join(repo, "api", "items.http"), itemsFile());
  writeFileSync(join(repo, "api", "batch.http"), batchFile());
  git(repo, "add", "README.md");
  git(repo, "commit", "-q", "-m", "init");
  project = await services.addProject({ path: repo, provider: "claude" });
});

test.afterAll(async () => {
  await services.stop();
  await new Promise((r) => api.close(r));
  rmSync(services.home, { recursive: true, force: true });
});

test.afterEach(async ({}, info) => {
  if (info.status !== info.expectedStatus) await info.attach("services", { body: services.logs() });
});

async function openApi(page: Page) {
  await page.addInitScript((id) => localStorage.setItem("morvalix.project", id), project);
  await page.goto("/#/api");
  await expect(page.getByTestId("services")).toHaveText("services ready");
  await expect(page.getByRole("heading", { name: "API · shop" })).toBeVisible();
}

test("a request edited in the window is saved into its file and run against the outside API", async ({ page }) => {
  await openApi(page);
  await expect(page.getByTestId("env-base")).toHaveText(apiBase);
  await page.getByTestId("request-row").filter({ hasText: "List items" }).click();
  const url = page.getByLabel("URL");
  await expect(url).toHaveValue("{{baseUrl}}/items");
  await url.fill("{{baseUrl}}/items?page=2");
  await page.getByLabel("Expectations").fill("status == 200\nbody.items[1].name == second\nheader.x-stand-in == yes");
  await page.getByRole("button", { name: "Run", exact: true }).click();

  const result = page.getByTestId("run-result");
  await expect(result.getByTestId("response-status")).toHaveText(/^200/);
  await expect(result.getByTestId("run-state")).toHaveText("Passed");
  await expect(result.getByTestId("expectation")).toHaveCount(3);
  await expect(result.locator('[data-testid=expectation][data-pass=false]')).toHaveCount(0);
  // The body is folded as JSON: the items array opens to its members.
  const bodyView = result.getByTestId("response-body");
  await expect(bodyView).toContainText('"page": "2"');
  await expect(bodyView.getByRole("button", { name: "{ 2 keys }" })).toHaveCount(2);
  await bodyView.getByRole("button", { name: "{ 2 keys }" }).nth(1).click();
  await expect(bodyView).toContainText('"name": "second"');
  await bodyView.getByRole("button", { name: /"items"/ }).click();
  await expect(bodyView).toContainText("[ 2 items ]");
  await expect(bodyView).not.toContainText('"second"');
  await shot(page, "api-request-run");

  expect(seen.at(-1)).toMatchObject({ method: "GET", url: "/items?page=2" });
  const saved = readFileSync(join(repo, "api", "items.http"), "utf8");
  expect(saved).toContain("GET {{baseUrl}}/items?page=2");
  expect(saved).toContain("# @expect header.x-stand-in == yes");
  // The block after the edited one is as it was.
  expect(saved).toContain('### Add an item\nPOST {{baseUrl}}/items\nContent-Type: application/json\n\n{"name": "third"}\n');
});

test("a request imported from curl joins its file and writes to the local API", async ({ page }) => {
  await openApi(page);
  await page.getByRole("button", { name: "New", exact: true }).click();
  const dialog = page.getByRole("dialog", { name: "New request" });
  await dialog.getByLabel("Request file").fill("api/items.http");
  await dialog.getByLabel("Import from curl").check();
  await dialog
    .getByLabel("curl command")
    .fill(`curl -X POST '${apiBase}/items' -H 'Content-Type: application/json' -d '{"name":"from curl"}'`);
  await dialog.getByRole("button", { name: "Import" }).click();
  await expect(dialog).toBeHidden();
  await expect(page.getByLabel("URL")).toHaveValue(`${apiBase}/items`);
  await expect(page.getByLabel("Body")).toHaveValue('{"name":"from curl"}');
  await page.getByRole("button", { name: "Run", exact: true }).click();
  await expect(page.getByTestId("run-result").getByTestId("response-status")).toHaveText(/^201/);
  await expect(page.getByTestId("response-body")).toContainText('"from curl"');
  expect(readFileSync(join(repo, "api", "items.http"), "utf8")).toContain(`POST ${apiBase}/items`);

  // A refusal keeps what was typed: a header line without a colon.
  await page.getByLabel("Headers").fill("Content-Type application/json");
  await page.getByRole("button", { name: "Save", exact: true }).click();
  await expect(page.getByTestId("request-problem")).toHaveText("Header line 1 needs a name, a colon and a value.");
  await expect(page.getByLabel("Headers")).toHaveValue("Content-Type application/json");
});

test("a save after the file changed elsewhere is refused, keeps what was typed, and reads the file again when asked", async ({ page }) => {
  await openApi(page);
  await page.getByTestId("request-row").filter({ hasText: "Add an item" }).click();
  await expect(page.getByLabel("Body")).toHaveValue('{"name": "third"}');
  // Someone else edits the file: the request now stands a line lower.
  const file = join(repo, "api", "items.http");
  writeFileSync(file, `# shared with the team\n${readFileSync(file, "utf8")}`);
  await page.getByLabel("Body").fill('{"name": "mine"}');
  await page.getByRole("button", { name: "Save", exact: true }).click();
  await expect(page.getByTestId("request-problem")).toContainText("edited elsewhere");
  await expect(page.getByLabel("Body")).toHaveValue('{"name": "mine"}');
  expect(readFileSync(file, "utf8")).not.toContain("mine");
  await page.getByRole("button", { name: /Read the file again/ }).click();
  await expect(page.getByLabel("Body")).toHaveValue('{"name": "third"}');
  await expect(page.getByTestId("request-problem")).toBeHidden();
});

test("a batch shows its progress, then each result with the expectation that failed", async ({ page }) => {
  await openApi(page);
  await page.getByLabel("Run all").selectOption("api/batch.http");
  await page.getByRole("button", { name: "Run all" }).click();
  const progress = page.getByTestId("batch-progress");
  await expect(progress).toContainText("Running 3 requests");
  // The runs are announced as they are stored, while the batch still runs.
  await expect(progress).toContainText(/[12] of 3 tests done/);
  await shot(page, "api-batch-progress");
  await expect(progress).toBeHidden({ timeout: patient(30_000) });
  await expect(page.getByTestId("batch-summary")).toContainText("2 passed · 1 failed · 0 errors");
  const failed = page.locator("[data-testid=batch-result][data-state=fail]");
  await expect(failed).toHaveCount(1);
  await failed.getByRole("button").first().click();
  const check = failed.locator("[data-testid=expectation][data-pass=false]");
  await expect(check).toContainText("body.step == 4");
  await expect(check).toContainText("expected 4, got 3");
  await shot(page, "api-batch-done");

  // The tests tab holds the history of each test.
  await page.getByRole("tab", { name: "Tests" }).click();
  await page.getByTestId("test-row").filter({ hasText: "Step three" }).click();
  const run = page.getByTestId("history-run").first();
  await expect(run.getByTestId("run-state")).toHaveText("Failed");
  await run.click();
  await expect(page.getByRole("region", { name: "History" }).getByTestId("expectation")).toContainText("expected 4, got 3");
  await shot(page, "api-tests-history");
});

test("a private value is sent to the API but never reaches the page, on screen or over the network", async ({ page }) => {
  const net = await NetLog.attach(page);
  await openApi(page);
  await page.getByTestId("request-row").filter({ hasText: "List items" }).click();
  await expect(page.getByLabel("Headers")).toHaveValue("Authorization: Bearer {{token}}");
  await page.getByRole("button", { name: "Run", exact: true }).click();
  const result = page.getByTestId("run-result");
  await expect(result.getByTestId("response-status")).toHaveText(/^200/);
  // The outside API got the real token and echoed it; the page shows the mask.
  expect(seen.at(-1)!.auth).toBe(`Bearer ${SECRET}`);
  await expect(result.getByTestId("response-body")).toContainText(`"Bearer ${MASK}"`);
  await page.getByRole("tab", { name: "Tests" }).click();
  await page.getByTestId("test-row").filter({ hasText: "List items" }).click();
  await page.getByTestId("history-run").first().click();
  await expect(page.getByRole("region", { name: "History" }).getByTestId("response-body")).toContainText(MASK);
  await shot(page, "api-private-masked");

  expect(await page.content()).not.toContain(SECRET);
  // The run's event comes on the stream, whose copy is read as it arrives:
  // on a busy machine it can land after the screen already shows the run.
  await expect
    .poll(async () => (await net.received(page)).some((b) => b.includes("api.run_changed")))
    .toBe(true);
  const received = await net.received(page);
  expect(received.join("\n")).toContain(MASK);
  for (const b of received) expect(b).not.toContain(SECRET);
  for (const r of net.requests()) expect(r).not.toContain(SECRET);
});
