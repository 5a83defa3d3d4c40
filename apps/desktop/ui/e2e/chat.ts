// The chat screen's steps that its test files share.
import { expect, type Page } from "@playwright/test";
import { mkdirSync } from "node:fs";
import { join } from "node:path";

// The visible window into the artifacts folder.
export async function shot(page: Page, name: string) {
  const artifacts = process.env.MORVALIX_UI_ARTIFACTS!;
  mkdirSync(artifacts, { recursive: true });
  await page.screenshot({ path: join(artifacts, `${name}.png`), fullPage: false });
}

// A new thread opened on the chat screen, with claude chosen.
export async function newChat(page: Page) {
  await page.goto("/#/chat");
  await expect(page.getByTestId("services")).toHaveText("services ready");
  // After a restart the runner looks for the agents again; until it has,
  // the composer has no agent to send to.
  await expect(page.getByRole("status", { name: "Status" })).toContainText(/[1-9] agents? found/);
  await page.getByRole("button", { name: "New chat", exact: true }).click();
  await expect(page.getByTestId("thread-title")).toHaveText("New chat");
  await expect(page.getByLabel("Agent", { exact: true })).toHaveValue("claude");
}
