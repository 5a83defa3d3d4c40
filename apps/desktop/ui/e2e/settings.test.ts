import { expect, test, type Page } from "@playwright/test";
import { mkdirSync, rmSync } from "node:fs";
import { join } from "node:path";
import { crc32, deflateSync } from "node:zlib";
import { Keyring, withBus } from "./keyring";
import { NetLog } from "./netlog";
import { Services } from "./services";

const services = new Services();
const keyring = new Keyring();
const artifacts = process.env.MORVALIX_UI_ARTIFACTS!;

async function shot(page: Page, name: string) {
  mkdirSync(artifacts, { recursive: true });
  await page.screenshot({ path: join(artifacts, `${name}.png`), fullPage: true });
}

// A small RGB image of one colour, as a PNG file.
function png(width: number, height: number, rgb: [number, number, number]): Buffer {
  const chunk = (type: string, data: Buffer) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type, "ascii"), data]);
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(crc32(body));
    return Buffer.concat([len, body, crc]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr.set([8, 2, 0, 0, 0], 8);
  const row = Buffer.concat([Buffer.from([0]), Buffer.from(Array.from({ length: width }, () => rgb).flat())]);
  const raw = Buffer.concat(Array.from({ length: height }, () => row));
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", ihdr),
    chunk("IDAT", deflateSync(raw)),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}

async function upload(image: Buffer): Promise<string> {
  const res = await fetch(`http://${services.conn.addr}/v1/clips?kind=copied`, {
    method: "POST",
    headers: { Authorization: `Bearer ${services.conn.token}`, "Content-Type": "image/png" },
    body: new Uint8Array(image),
  });
  expect(res.status).toBe(201);
  return ((await res.json()) as { id: string }).id;
}

test.describe.configure({ mode: "serial" });

test.beforeAll(async () => {
  // The server keeps the speech key in the Secret Service: a private one.
  const bus = await keyring.start();
  await withBus(bus, () => services.startServer());
});

test.afterAll(async () => {
  await services.stop();
  keyring.stop();
  rmSync(services.home, { recursive: true, force: true });
});

test.afterEach(async ({}, info) => {
  if (info.status !== info.expectedStatus) await info.attach("services", { body: services.logs() });
});

test("clips appear in the settings as they are made, and are pinned and deleted there", async ({ page }) => {
  await page.goto("/#/settings");
  await page.getByRole("tab", { name: "Clips" }).click();
  await expect(page.getByText("No clips yet.")).toBeVisible();

  const first = await upload(png(40, 30, [200, 40, 40]));
  const tile = page.locator(`[data-clip="${first}"]`);
  await expect(tile).toBeVisible();
  await expect(tile).toContainText("copied · 40×30");
  // The image comes through the bearer-guarded route, drawn at its size.
  await expect(tile.getByRole("img")).toHaveJSProperty("naturalWidth", 40);

  const second = await upload(png(20, 20, [40, 40, 200]));
  await expect(page.getByTestId("clip")).toHaveCount(2);
  await page.locator(`[data-clip="${second}"]`).getByRole("button", { name: "Pin" }).click();
  await expect(page.locator(`[data-clip="${second}"]`).getByRole("button", { name: "Unpin" })).toBeVisible();
  const listed = (await (await services.call("GET", "/v1/clips")).json()) as { id: string; pinned: boolean }[];
  expect(listed.find((c) => c.id === second)?.pinned).toBe(true);
  // A pinned clip comes first.
  await expect(page.getByTestId("clip").first()).toHaveAttribute("data-clip", second);
  await shot(page, "settings-clips");

  await tile.getByRole("button", { name: "Delete" }).click();
  await expect(tile).toBeHidden();
  await expect(page.getByTestId("clip")).toHaveCount(1);

  // Outside the desktop the capture and the collection switches say what they need.
  await page.getByRole("button", { name: "Take a screenshot" }).click();
  await expect(page.getByRole("alert")).toHaveText("This needs the desktop app.");
  await page.getByRole("button", { name: "Delete" }).click();
  await expect(page.getByText("No clips yet.")).toBeVisible();
  await expect(page.getByRole("alert")).toBeHidden();
  const copied = page.getByLabel("Copied images");
  await expect(copied).toBeChecked();
  await copied.uncheck();
  await expect(page.getByRole("alert")).toHaveText("This needs the desktop app.");
  const saved = (await (await services.call("GET", "/v1/settings/clips")).json()) as { clipboard: boolean; screenshots: boolean };
  expect(saved).toMatchObject({ clipboard: false, screenshots: true });
});

test("a speech key goes into the keyring and is shown only by its hint, on screen and over the network", async ({ page }) => {
  const key = "sk-or-v1-0123456789abcdef-PRIVATE";
  const net = await NetLog.attach(page);
  await page.goto("/#/settings");
  await page.getByRole("tab", { name: "Speech to text" }).click();
  await expect(page.getByTestId("stt-state")).toHaveText("No key set");
  await expect(page.getByLabel("Model")).toHaveValue("x-ai/grok-stt-1.0");
  const field = page.getByLabel("API key");
  await expect(field).toHaveAttribute("type", "password");
  await field.fill(key);
  await page.getByRole("button", { name: "Save" }).click();
  await expect(page.getByTestId("stt-state")).toHaveText("Key set (sk-or-…VATE)");
  await expect(page.getByLabel("Replace the key")).toHaveValue("");
  await shot(page, "settings-speech");

  // Read again after a reload: still only the hint.
  await page.reload();
  await page.getByRole("tab", { name: "Speech to text" }).click();
  await expect(page.getByTestId("stt-state")).toHaveText("Key set (sk-or-…VATE)");
  expect(await page.content()).not.toContain(key);
  for (const b of await net.received(page)) expect(b).not.toContain(key);
  // The key went to the server once, in the save.
  expect(net.requests().filter((r) => r.includes(key))).toHaveLength(1);

  await page.getByRole("button", { name: "Remove the key" }).click();
  await expect(page.getByTestId("stt-state")).toHaveText("No key set");
});

test("the plugins settings switch the documentation server and list the services to add", async ({ page }) => {
  await page.goto("/#/settings");
  await page.getByRole("tab", { name: "Plugins" }).click();
  await expect(page.getByText("No accounts yet.")).toBeVisible();
  await expect(page.getByLabel("Service").locator("option")).toContainText(["Supabase", "Railway"]);
  await expect(page.getByLabel("Token")).toHaveAttribute("type", "password");
  const docs = page.getByLabel("Context7 documentation for the agents");
  const was = await docs.isChecked();
  await docs.click();
  await expect(docs).toBeChecked({ checked: !was });
  const view = (await (await services.call("GET", "/v1/plugins")).json()) as { context7: boolean };
  expect(view.context7).toBe(!was);
  await shot(page, "settings-plugins");
});

test("the office layout is saved, refused with the typed text kept, and reloaded when another window saves", async ({ page }) => {
  await page.goto("/#/settings");
  await page.getByRole("tab", { name: "Office" }).click();
  await expect(page.getByTestId("office-state")).toHaveText("No layout saved yet.");
  const editor = page.getByLabel("Layout (JSON)");
  const save = page.getByRole("button", { name: "Save" });
  await expect(save).toBeDisabled();

  // What the server would refuse is refused before it is sent, and stays typed.
  const puts: string[] = [];
  page.on("request", (r) => {
    if (r.method() === "PUT" && r.url().endsWith("/v1/settings/office")) puts.push(r.postData() ?? "");
  });
  const refused: Array<[string, string]> = [
    ['{"desks": []}', 'The layout needs a whole-number "version".'],
    ["[1]", "The layout must be a JSON object."],
    ['{"version": 2', "The layout is not valid JSON."],
  ];
  for (const [typed, problem] of refused) {
    await editor.fill(typed);
    await save.click();
    await expect(page.getByRole("alert")).toHaveText(problem);
    await expect(editor).toHaveValue(typed);
  }
  expect(puts).toEqual([]);

  await editor.fill('{"version": 2, "desks": [{"id": "lead", "x": 1}]}');
  // The save's own announcement makes the page read the layout again.
  const reread = page.waitForResponse((r) => r.request().method() === "GET" && r.url().endsWith("/v1/settings/office"));
  await save.click();
  await expect(page.getByTestId("office-state")).toContainText("Version 2, saved ");
  await expect(page.getByRole("alert")).toBeHidden();
  await expect(editor).toHaveValue(JSON.stringify({ version: 2, desks: [{ id: "lead", x: 1 }] }, null, 2));
  // This window's own save, announced to every window, is not news here.
  const elsewhere = page.getByRole("status").filter({ hasText: "saved in another window" });
  await reread;
  await expect(elsewhere).toBeHidden();
  expect(puts).toEqual(['{"config":{"version":2,"desks":[{"id":"lead","x":1}]}}']);
  const stored = (await (await services.call("GET", "/v1/settings/office")).json()) as { config: unknown; updated_at: string };
  expect(stored.config).toEqual({ version: 2, desks: [{ id: "lead", x: 1 }] });
  expect(stored.updated_at).toBeTruthy();
  await shot(page, "settings-office");

  // Another window saves: shown without a reload while nothing is edited here.
  const other = async (config: unknown) =>
    expect((await services.call("PUT", "/v1/settings/office", { config })).status).toBe(200);
  await other({ version: 3 });
  await expect(page.getByTestId("office-state")).toContainText("Version 3, saved ");
  await expect(editor).toHaveValue('{\n  "version": 3\n}');

  // With edits of its own the editor keeps them, and says what happened.
  await editor.fill('{"version": 4, "mine": true}');
  await other({ version: 5 });
  await expect(elsewhere).toBeVisible();
  await expect(page.getByTestId("office-state")).toContainText("Version 5, saved ");
  await expect(editor).toHaveValue('{"version": 4, "mine": true}');
  await page.getByRole("button", { name: "Show the saved layout" }).click();
  await expect(editor).toHaveValue('{\n  "version": 5\n}');
  await expect(save).toBeDisabled();
  await expect(elsewhere).toBeHidden();
});
