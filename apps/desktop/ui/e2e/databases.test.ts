import { expect, test, type Page } from "@playwright/test";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { Keyring, withBus } from "./keyring";
import { Postgres } from "./postgres";
import { Services } from "./services";
import { git } from "./team";

const services = new Services();
const pg = new Postgres();
const keyring = new Keyring();
let envFile = "";
const artifacts = process.env.MORVALIX_UI_ARTIFACTS!;
let project = "";

async function shot(page: Page, name: string) {
  mkdirSync(artifacts, { recursive: true });
  await page.screenshot({ path: join(artifacts, `${name}.png`), fullPage: true });
}

test.describe.configure({ mode: "serial" });

test.beforeAll(async () => {
  await pg.start();
  pg.psql(
    "CREATE TABLE items (id integer PRIMARY KEY, name text NOT NULL, price numeric(8,2));" +
      "INSERT INTO items SELECT n, 'item-' || n, n * 0.5 FROM generate_series(1, 10000) AS n;" +
      "CREATE TABLE notes (id serial PRIMARY KEY, body text);",
  );
  // Addresses moved out of .env go into the Secret Service: a private one.
  const bus = await keyring.start();
  await withBus(bus, () => services.startServer());
  await services.startRunner();
  const repo = join(mkdtempSync(join(services.home, "db-")), "shop");
  mkdirSync(repo);
  git(repo, "init", "-q", "-b", "main");
  writeFileSync(join(repo, "README.md"), "# shop\n");
  // The same server twice: once by its loopback address, and once by a form
  // of it that is no local host name, as a database elsewhere would be.
  envFile = join(repo, ".env");
  writeFileSync(envFile, `# local services\nDATABASE_URL=${pg.url()}\nREPORTS_DATABASE_URL=${pg.url("127.1")}\n`);
  git(repo, "add", "README.md");
  git(repo, "commit", "-q", "-m", "init");
  project = await services.addProject({ path: repo, provider: "claude" });
});

test.afterAll(async () => {
  await services.stop();
  keyring.stop();
  pg.stop();
  rmSync(services.home, { recursive: true, force: true });
});

test.afterEach(async ({}, info) => {
  if (info.status !== info.expectedStatus) await info.attach("services", { body: services.logs() });
});

async function openDb(page: Page) {
  await page.addInitScript((id) => localStorage.setItem("morvalix.project", id), project);
  await page.goto("/#/db");
  await expect(page.getByTestId("services")).toHaveText("services ready");
  await expect(page.getByRole("heading", { name: "Databases · shop" })).toBeVisible();
}

async function typeSql(page: Page, sql: string) {
  const editor = page.getByTestId("sql-editor").locator(".cm-content");
  await editor.click();
  await page.keyboard.press("Control+A");
  await page.keyboard.press("Delete");
  await page.keyboard.type(sql);
}

test("the database screen lists the project's database and pages through a table of 10,000 rows", async ({ page }) => {
  await openDb(page);
  const rows = page.getByTestId("conn-row");
  await expect(rows).toHaveCount(2);
  await expect(rows.filter({ hasText: "DATABASE_URL" }).first()).toContainText(`localhost:${pg.port}/app`);
  await expect(page.getByTestId("conn-status")).toHaveText("Running");
  // The password of the env file never reaches the screen.
  await expect(page.locator("body")).not.toContainText("pw-Secr3t-77");

  const table = page.getByTestId("table-row").filter({ hasText: "items" });
  await expect(table).toBeVisible();
  await expect(page.getByTestId("table-row").filter({ hasText: "notes" })).toBeVisible();
  await table.click();
  const span = page.getByTestId("page-span");
  await expect(span).toHaveText("Rows 1–100 of 10,000");
  await expect(page.getByTestId("page-number")).toHaveText("1 / 100");
  const grid = page.getByTestId("grid");
  await expect(grid.getByTestId("grid-row").first()).toContainText("item-1");
  // Only the rows in view are drawn.
  expect(await grid.getByTestId("grid-row").count()).toBeLessThan(60);

  await page.getByRole("button", { name: "Next page" }).click();
  await expect(span).toHaveText("Rows 101–200 of 10,000");
  await expect(grid.getByTestId("grid-row").first()).toContainText("item-101");
  await page.getByRole("button", { name: "Last page" }).click();
  await expect(span).toHaveText("Rows 9,901–10,000 of 10,000");
  await expect(page.getByRole("button", { name: "Next page" })).toBeDisabled();
  await grid.evaluate((el) => (el.scrollTop = el.scrollHeight));
  await expect(grid.getByTestId("grid-row").filter({ hasText: "item-10000" })).toBeVisible();

  // Sorting and a filter go to the server: the whole table is sorted, the total counts the filtered rows.
  await page.getByRole("columnheader").filter({ hasText: "id" }).getByRole("button").click();
  await page.getByRole("columnheader").filter({ hasText: "id" }).getByRole("button").click();
  await expect(span).toHaveText("Rows 1–100 of 10,000");
  await expect(grid.getByTestId("grid-row").first()).toContainText("item-10000");
  await page.getByRole("button", { name: "Filter" }).click();
  const filter = page.getByTestId("filter");
  await filter.getByLabel("Column").selectOption("name");
  await filter.getByLabel("Comparison").selectOption("contains");
  await filter.getByLabel("Value").fill("ITEM-42");
  await expect(span).toHaveText("Rows 1–100 of 111");
  await expect(grid.getByTestId("grid-row").first()).toContainText("item-4299");
  await shot(page, "db-rows");
});

test("a statement runs against the local database and is committed", async ({ page }) => {
  await openDb(page);
  await page.getByRole("tab", { name: "Query" }).click();
  await expect(page.getByTestId("read-only-rule")).toHaveCount(0);
  await typeSql(page, "UPDATE items SET name = 'renamed' WHERE id <= 3");
  await page.getByRole("button", { name: "Run", exact: true }).click();
  await expect(page.getByTestId("query-summary")).toContainText("3 rows changed");
  expect(pg.psql("SELECT count(*) FROM items WHERE name = 'renamed'")).toBe("3");

  await typeSql(page, "SELECT id, name FROM items WHERE name = 'renamed' ORDER BY id");
  await page.keyboard.press("Control+Enter");
  await expect(page.getByTestId("query-summary")).toContainText("3 rows");
  const grid = page.getByRole("grid", { name: "Statement result" });
  await expect(grid.getByTestId("grid-row")).toHaveCount(3);
  await expect(grid.getByTestId("grid-row").first()).toContainText("renamed");
  await shot(page, "db-query");
});

test("a write statement against a remote address is refused with its code and changes nothing", async ({ page }) => {
  await openDb(page);
  await page.getByTestId("conn-row").filter({ hasText: "REPORTS_DATABASE_URL" }).click();
  await expect(page.getByTestId("read-only")).toHaveText("Remote · read-only");
  await page.getByRole("tab", { name: "Query" }).click();
  await expect(page.getByTestId("read-only-rule")).toContainText("read-only transaction");
  // Reading is allowed.
  await typeSql(page, "SELECT count(*) AS n FROM items");
  await page.getByRole("button", { name: "Run", exact: true }).click();
  await expect(page.getByRole("grid", { name: "Statement result" }).getByTestId("grid-row").first()).toContainText("10000");

  const statement = "DELETE FROM items WHERE id > 5000";
  await typeSql(page, statement);
  await page.getByRole("button", { name: "Run", exact: true }).click();
  const refused = page.getByTestId("query-error");
  await expect(refused).toContainText("db_read_only");
  await expect(refused).toContainText("read-only");
  // The statement stays in the editor to be changed.
  await expect(page.getByTestId("sql-editor")).toContainText(statement);
  expect(pg.psql("SELECT count(*) FROM items")).toBe("10000");
  await shot(page, "db-remote-refused");
});

test("a password moved into the keyring leaves .env without it, the database still reachable, and comes back as it was", async ({ page }) => {
  const before = readFileSync(envFile, "utf8");
  await openDb(page);
  await page.getByRole("tab", { name: "Keyring" }).click();
  const preview = page.getByTestId("vault-preview");
  await expect(preview).toContainText(".env, line 2");
  await expect(preview).not.toContainText("pw-Secr3t-77");
  await page.getByRole("button", { name: "Move into the keyring" }).click();
  await expect(page.getByText("In the keyring")).toBeVisible();
  const moved = readFileSync(envFile, "utf8");
  const lines = moved.split("\n");
  const vaulted = lines.find((l) => l.startsWith("DATABASE_URL="));
  expect(vaulted).toMatch(/^DATABASE_URL="?postgres:\/\/db-/);
  expect(vaulted).not.toContain("pw-Secr3t-77");
  expect(lines[0]).toBe("# local services");
  expect(lines).toContain(before.split("\n")[2]);
  // The other key with the same password is named, for the user to move too.
  await expect(page.getByText("REPORTS_DATABASE_URL in the same file still holds this password.")).toBeVisible();
  await shot(page, "db-vault-moved");

  // The screen still reads the database, through the keyring's address.
  await page.getByRole("tab", { name: "Tables" }).click();
  await page.getByTestId("table-row").filter({ hasText: "items" }).click();
  await expect(page.getByTestId("page-span")).toHaveText("Rows 1–100 of 10,000");

  await page.getByRole("tab", { name: "Keyring" }).click();
  await page.getByRole("button", { name: /Put the address back/ }).click();
  await expect(page.getByRole("button", { name: "Move into the keyring" })).toBeVisible();
  expect(readFileSync(envFile, "utf8")).toBe(before);
});
