// Dictation in the chat composer: Chromium's fake microphone records, the
// real server sends the recording to a loopback stand-in of the transcription
// service with the key it keeps in a private Secret Service, and the words
// land in the message being written.
import { expect, test, type Page } from "@playwright/test";
import { rmSync } from "node:fs";
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { Keyring, withBus } from "./keyring";
import { newChat, shot } from "./chat";
import { Services } from "./services";

const services = new Services();
const keyring = new Keyring();
const key = "sk-or-v1-dictation-0123456789";

interface Seen {
  path: string;
  auth: string;
  body: { model?: string; input_audio?: { data?: string; format?: string } };
}
const seen: Seen[] = [];
let answer = { status: 200, body: '{"text":"dictated words"}' };
let upstream: Server;

// Records for a moment and stops; the spinner shows while the server transcribes.
async function dictate(page: Page) {
  await page.getByRole("button", { name: "Dictate" }).click();
  const stop = page.getByRole("button", { name: "Stop dictating" });
  await expect(stop).toBeVisible();
  await page.waitForTimeout(700);
  await stop.click();
  await expect(page.getByRole("button", { name: "Dictate" })).toBeEnabled();
}

test.describe.configure({ mode: "serial" });

test.beforeAll(async () => {
  upstream = createServer((req, res) => {
    let body = "";
    req.setEncoding("utf8");
    req.on("data", (d: string) => (body += d));
    req.on("end", () => {
      seen.push({ path: req.url ?? "", auth: req.headers.authorization ?? "", body: JSON.parse(body || "{}") as Seen["body"] });
      res.writeHead(answer.status, { "Content-Type": "application/json" });
      res.end(answer.body);
    });
  });
  await new Promise<void>((resolve) => upstream.listen(0, "127.0.0.1", resolve));
  const port = (upstream.address() as AddressInfo).port;
  const bus = await keyring.start();
  await withBus(bus, () => services.startServer({ MORVALIX_OPENROUTER_URL: `http://127.0.0.1:${port}` }));
  await services.startRunner();
});

test.afterAll(async () => {
  await services.stop();
  keyring.stop();
  await new Promise((resolve) => upstream.close(resolve));
  rmSync(services.home, { recursive: true, force: true });
});

test.afterEach(async ({}, info) => {
  if (info.status !== info.expectedStatus) await info.attach("services", { body: services.logs() });
});

test("without a speech key the composer offers no dictation", async ({ page }) => {
  await newChat(page);
  await expect(page.getByLabel("Message", { exact: true })).toBeVisible();
  await expect(page.getByRole("button", { name: "Dictate" })).toHaveCount(0);
});

test("dictated words join the message being written, through the server and its key", async ({ page }) => {
  const saved = await services.call("PUT", "/v1/settings/stt", { key });
  expect(saved.status).toBe(200);
  await newChat(page);
  const message = page.getByLabel("Message", { exact: true });
  await message.fill("Before");
  await dictate(page);
  await expect(message).toHaveValue("Before dictated words");
  await shot(page, "chat-dictation");

  expect(seen).toHaveLength(1);
  const [sent] = seen;
  expect(sent!.path).toBe("/api/v1/audio/transcriptions");
  expect(sent!.auth).toBe(`Bearer ${key}`);
  expect(sent!.body.model).toBe("x-ai/grok-stt-1.0");
  // A real recording: the container the page named, and its own header bytes.
  const audio = Buffer.from(sent!.body.input_audio?.data ?? "", "base64");
  expect(sent!.body.input_audio?.format).toBe("webm");
  expect(audio.subarray(0, 4).toString("hex")).toBe("1a45dfa3");
  expect(audio.length).toBeGreaterThan(200);
  // The key never reaches the page.
  expect(await page.content()).not.toContain(key);
});

test("a refused transcription says why and keeps what was typed", async ({ page }) => {
  answer = { status: 401, body: "{}" };
  await newChat(page);
  const message = page.getByLabel("Message", { exact: true });
  await message.fill("Keep this");
  await dictate(page);
  await expect(page.getByRole("alert")).toHaveText("The transcription service refused the key.");
  await expect(message).toHaveValue("Keep this");
  // The next dictation clears the old refusal once it works.
  answer = { status: 200, body: '{"text":"and this"}' };
  await dictate(page);
  await expect(message).toHaveValue("Keep this and this");
  await expect(page.getByRole("alert")).toHaveCount(0);
});
