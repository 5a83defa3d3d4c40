import { expect, test, type Page } from "@playwright/test";
import { createServer, type Server } from "node:http";
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import type { AddressInfo } from "node:net";
import { join } from "node:path";
import { Keyring, withBus } from "./keyring";
import { NetLog } from "./netlog";
import { Services } from "./services";

const services = new Services();
const keyring = new Keyring();
const artifacts = process.env.MORVALIX_UI_ARTIFACTS!;
const TOKEN = "rw-token-PRIVATE-9f3e1a";

// Railway's management API on loopback: the GraphQL answers of one user
// whose token is TOKEN, with one project of two environments. Any other
// token is refused as the service refuses it; `down` answers 500.
class Railway {
  private server?: Server;
  down = false;
  seen: string[] = [];
  url = "";

  async start() {
    this.server = createServer((req, res) => {
      let body = "";
      req.on("data", (c: Buffer) => (body += c.toString()));
      req.on("end", () => {
        this.seen.push(req.headers.authorization ?? "");
        const send = (status: number, v: unknown) => {
          res.writeHead(status, { "Content-Type": "application/json" });
          res.end(JSON.stringify(v));
        };
        if (this.down) return send(500, {});
        if (req.headers.authorization !== `Bearer ${TOKEN}`) return send(200, { data: null, errors: [{ message: "Not Authorized" }] });
        if (body.includes("email")) return send(200, { data: { me: { name: "Ada", email: "ada@example.test" } } });
        const project = {
          node: {
            id: "p1",
            name: "Shop",
            workspace: { name: "Team" },
            environments: { edges: [{ node: { id: "e1", name: "production" } }, { node: { id: "e2", name: "staging" } }] },
          },
        };
        if (body.includes("me {")) return send(200, { data: { me: { workspaces: [{ projects: { edges: [project] } }] } } });
        return send(200, { data: { projects: { edges: [project] } } });
      });
    });
    await new Promise<void>((r) => this.server!.listen(0, "127.0.0.1", r));
    this.url = `http://127.0.0.1:${(this.server!.address() as AddressInfo).port}`;
  }

  stop() {
    this.server?.close();
  }
}

const railway = new Railway();
let project = "";

async function shot(page: Page, name: string) {
  mkdirSync(artifacts, { recursive: true });
  await page.screenshot({ path: join(artifacts, `${name}.png`), fullPage: true });
}

test.describe.configure({ mode: "serial" });

test.beforeAll(async () => {
  await railway.start();
  // Account tokens go into the Secret Service: a private one.
  const bus = await keyring.start();
  const endpoints = { railway_api: railway.url, railway_mcp: railway.url, supabase_api: railway.url, supabase_mcp: railway.url };
  await withBus(bus, () => services.startServer({ MORVALIX_PLUGIN_ENDPOINTS: JSON.stringify(endpoints) }));
  const repo = join(mkdtempSync(join(services.home, "plugins-")), "shop");
  mkdirSync(repo);
  project = await services.addProject({ path: repo, name: "shop" });
});

test.afterAll(async () => {
  await services.stop();
  keyring.stop();
  railway.stop();
  rmSync(services.home, { recursive: true, force: true });
});

test.afterEach(async ({}, info) => {
  if (info.status !== info.expectedStatus) await info.attach("services", { body: services.logs() });
});

test("an account is checked by the service, its resources bound to the project, its token never shown", async ({ page }) => {
  const net = await NetLog.attach(page);
  await page.addInitScript((id) => localStorage.setItem("morvalix.project", id), project);
  await page.goto("/#/settings");
  await page.getByRole("tab", { name: "Plugins" }).click();
  await expect(page.getByText("No accounts yet.")).toBeVisible();
  await expect(page.getByText("Nothing bound to this project.")).toBeVisible();
  const form = page.getByRole("form", { name: "Add an account" });
  await form.getByLabel("Service").selectOption({ label: "Railway" });
  await form.getByLabel("Name").fill("Main");

  // Refused by the service, then out of reach: said as sentences, and what
  // was typed stays for another try.
  const refusals: Array<[string, () => void, string]> = [
    ["a wrong token", () => {}, "The service did not accept the token."],
    ["the service down", () => (railway.down = true), "The service could not be reached."],
  ];
  for (const [name, arrange, sentence] of refusals) {
    await test.step(name, async () => {
      arrange();
      await form.getByLabel("Token").fill(name === "a wrong token" ? "rw-wrong" : TOKEN);
      await form.getByRole("button", { name: "Add" }).click();
      await expect(page.getByRole("alert")).toHaveText(sentence);
      await expect(form.getByLabel("Name")).toHaveValue("Main");
      await expect(page.getByTestId("plugin-account")).toHaveCount(0);
    });
  }
  railway.down = false;
  expect(railway.seen).toContain("Bearer rw-wrong");

  await form.getByLabel("Token").fill(TOKEN);
  await form.getByRole("button", { name: "Add" }).click();
  const account = page.getByTestId("plugin-account");
  await expect(account).toHaveCount(1);
  await expect(account).toContainText("Main");
  await expect(account).toContainText("Railway · Ada · token rw-t…3e1a");
  await expect(page.getByRole("alert")).toBeHidden();
  await expect(form.getByLabel("Token")).toHaveValue("");
  expect(railway.seen.at(-1)).toBe(`Bearer ${TOKEN}`);

  // The account's resources, as the service lists them; one bound.
  await account.getByRole("button", { name: "Resources" }).click();
  await expect(account.getByRole("listitem")).toHaveText([/Shop \/ production · Team/, /Shop \/ staging · Team/]);
  await account.getByRole("listitem").filter({ hasText: "Shop / staging" }).getByRole("button", { name: "Bind to this project" }).click();
  const binding = page.getByTestId("plugin-binding");
  await expect(binding).toHaveCount(1);
  await expect(binding).toContainText("Railway · Shop / staging");
  // Bound again: refused with its code's sentence.
  await account.getByRole("listitem").filter({ hasText: "Shop / staging" }).getByRole("button", { name: "Bind to this project" }).click();
  await expect(page.getByRole("alert")).toHaveText("That resource is already bound to the project.");
  await expect(binding).toHaveCount(1);

  // The agents may change it: kept by the server.
  const write = binding.getByLabel("Agents may change it");
  await expect(write).not.toBeChecked();
  // The box follows the server: it moves once the change is kept.
  await write.click();
  await expect(write).toBeChecked();
  // The next action clears the last refusal.
  await expect(page.getByRole("alert")).toBeHidden();
  const view = (await (await services.call("GET", "/v1/plugins")).json()) as {
    accounts: { id: string; name: string }[];
    bindings: { project_id: string; resource_id: string; write: boolean }[];
  };
  expect(view.bindings).toEqual([expect.objectContaining({ project_id: project, resource_id: "p1:e2", write: true })]);
  const servers = (await (await services.call("GET", `/v1/projects/${project}/plugins/servers`)).json()) as { service: string }[];
  expect(servers.map((s) => s.service)).toContain("railway");
  await shot(page, "settings-plugins-account");

  // The token went out in the two adds that carried it, and never came back.
  expect(net.requests().filter((r) => r.includes(TOKEN))).toHaveLength(2);
  expect(await page.content()).not.toContain(TOKEN);
  for (const b of await net.received(page)) expect(b).not.toContain(TOKEN);
  expect(services.logs()).not.toContain(TOKEN);

  // Unbound, then the account removed: the screen follows.
  await binding.getByRole("button", { name: "Unbind" }).click();
  await expect(page.getByText("Nothing bound to this project.")).toBeVisible();
  await account.getByRole("button", { name: "Remove Main" }).click();
  await expect(page.getByText("No accounts yet.")).toBeVisible();
  const after = (await (await services.call("GET", "/v1/plugins")).json()) as { accounts: unknown[]; bindings: unknown[] };
  expect(after).toMatchObject({ accounts: [], bindings: [] });
});
