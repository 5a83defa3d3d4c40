import { expect, test, type Page } from "@playwright/test";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { patient } from "./patience";
import { Services } from "./services";
import { assistant, fenced, git, ScriptedTeam } from "./team";

// The analysis runs on the catalogue's strong model; today's developer
// runs the other one, which every option moves it off.
const STRONG = "claude-opus-4";
const OTHER = "claude-sonnet-4";

const services = new Services();
const team = new ScriptedTeam(services);
const artifacts = process.env.MORVALIX_UI_ARTIFACTS!;

async function shot(page: Page, name: string) {
  mkdirSync(artifacts, { recursive: true });
  await page.screenshot({ path: join(artifacts, `${name}.png`) });
}

// QA runs on codex, the other signed-in agent: a team whose developer and
// QA share a provider is not suggested while both are signed in.
function worker(id: string, role: string, model = STRONG): Record<string, unknown> {
  const codex = role === "qa";
  return {
    id,
    role,
    name: id,
    color: "blue",
    glyph: 1,
    provider: codex ? "codex" : "claude",
    model: codex ? "gpt-5" : model,
    effort: "high",
    instructions: "",
    permission: role === "developer" ? "edits" : "read_only",
    tools: { builtin: role === "developer" ? ["repo_read", "edit"] : ["repo_read"], mcp: [], skills: [] },
    handoff_to: [],
    ...(role === "developer" ? { specialty: "general", write_scope: ["src/*"] } : {}),
  };
}

const readme = { path: "README.md", line: 1, quote: "# Demo" };
const words = ["alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel", "india", "juliet",
  "kilo", "lima", "mike", "november", "oscar", "papa", "quebec", "romeo", "sierra", "tango"];

// Three options keeping the four workers, each on the strong model, each
// member citing the README.
function answer(ids: Record<string, string>): unknown {
  const member = (w: Record<string, unknown>) => ({
    worker: w,
    reason: "fits",
    evidence: [readme],
    confidence: "high",
    unknowns: [],
    profile: {
      commands: [],
      boundaries: [],
      rules: words.map((x) => ({ text: `Mind the ${x} corner of the demo`, evidence: [readme] })),
      focus: [],
    },
  });
  const option = (size: string) => ({
    size,
    members: ["lead", "developer", "qa", "analyst"].map((role) => member(worker(ids[role]!, role))),
    reason: `a ${size} team fits`,
    evidence: [readme],
    confidence: "medium",
    unknowns: [],
  });
  return { options: ["lean", "balanced", "parallel"].map(option), unknowns: ["x"] };
}

async function workers(): Promise<Array<{ id: string; role: string; model: string }>> {
  const t = (await (await services.call("GET", `/v1/projects/${team.project}/team`)).json()) as { workers: Array<{ id: string; role: string; model: string }> };
  return t.workers;
}

async function developerModel(): Promise<string> {
  return (await workers()).find((w) => w.role === "developer")!.model;
}

test.beforeAll(async () => {
  await services.startServer();
  team.reset();
  writeFileSync(join(team.standin, "models"), JSON.stringify([
    { value: "m1" },
    { value: STRONG, supportedEffortLevels: ["low", "high", "ultra"] },
    { value: OTHER, supportedEffortLevels: ["low", "high"] },
  ]));
  await services.startRunner();
  // The analysis needs a quota seen lately; the runner reports one only from a run.
  team.sql(`INSERT OR REPLACE INTO provider_quota(provider, payload, observed_at) VALUES ('claude', '{"provider":"claude","windows":[{"id":"5h","used_ratio":0.2}]}', '${new Date().toISOString().replace("Z", "000Z")}');`);
  // Every input of the analysis settles once both catalogues and codex's quota are in.
  for (let i = 0; i < 300; i++) {
    const r = await (await services.call("GET", "/v1/providers")).text();
    if (r.includes(STRONG) && r.includes("gpt-5") && team.sql("SELECT count(*) FROM provider_quota WHERE provider = 'codex';") === "1") break;
    await new Promise((res) => setTimeout(res, 100));
  }
});

test.afterAll(async () => {
  await services.stop();
  rmSync(services.home, { recursive: true, force: true });
});

test.afterEach(async ({}, info) => {
  if (info.status !== info.expectedStatus) {
    await info.attach("services", { body: services.logs() });
    const view = await services.call("GET", `/v1/projects/${team.project}/team/suggestion`);
    await info.attach("suggestion", { body: `${view.status} ${await view.text()}` });
  }
});

test("a suggested team is estimated, asked for, applied from the window and undone", async ({ page }) => {
  const dir = join(mkdtempSync(join(services.home, "suggest-")), "demo");
  mkdirSync(join(dir, "src"), { recursive: true });
  git(dir, "init", "-q", "-b", "main");
  writeFileSync(join(dir, "README.md"), "# Demo\n\nA small demo.\n");
  writeFileSync(join(dir, "src", "a.ts"), "export const a = 1;\n");
  git(dir, "add", ".");
  git(dir, "commit", "-q", "-m", "files");
  team.project = await services.addProject({ path: dir, provider: "claude" });
  const current = (await (await services.call("GET", `/v1/projects/${team.project}/team`)).json()) as { settings: unknown };
  const put = await services.call("PUT", `/v1/projects/${team.project}/team`, {
    workers: [worker("w1", "lead"), worker("w2", "developer", OTHER), worker("w3", "qa"), worker("w4", "analyst")],
    settings: current.settings,
  });
  expect(put.status, await put.clone().text()).toBe(200);
  // The team keeps the ids it gives its workers; the answer names those.
  const ids = Object.fromEntries((await workers()).map((w) => [w.role, w.id]));
  const dev = ids.developer!;

  await page.addInitScript((id) => localStorage.setItem("morvalix.project", id), team.project);
  await page.goto("/#/team?tab=roles");
  const panel = page.getByRole("region", { name: "Team suggestion" });
  await panel.getByRole("button", { name: "Estimate a suggestion" }).click();
  await expect(panel.getByTestId("suggestion-estimate")).toContainText(`${STRONG} (claude, high) would read about`);
  await panel.getByRole("button", { name: "Ask for a suggestion" }).click();
  await expect(panel.getByTestId("suggestion-progress")).toContainText("analyzing");
  await shot(page, "team-suggestion-running");

  // The stand-in's answer comes back as three options.
  const question = join(team.standin, "suggest", "1");
  mkdirSync(join(team.standin, "suggest"), { recursive: true });
  writeFileSync(question, assistant(fenced(answer(ids))) +
    JSON.stringify({ type: "result", subtype: "success", usage: { input_tokens: 1500, output_tokens: 400 }, total_cost_usd: 0.12 }) + "\n");
  await expect(panel.getByTestId("suggestion-option")).toHaveCount(3, { timeout: patient(60_000) });
  await panel.getByRole("radio", { name: /balanced/ }).click();
  const change = panel.getByTestId("suggestion-change").filter({ hasText: "model" }).filter({ hasText: dev });
  await expect(change).toContainText(OTHER);
  await expect(change).toContainText(STRONG);
  await shot(page, "team-suggestion-options");

  await panel.getByRole("button", { name: "Apply selection" }).click();
  await expect(panel.getByText("Applied to the team.")).toBeVisible();
  expect(await developerModel()).toBe(STRONG);
  await expect(page.getByRole("table", { name: "Roles" }).locator(`[data-worker="${dev}"]`).getByRole("textbox", { name: /^Model of / })).toHaveValue(STRONG);

  await panel.getByRole("button", { name: "Undo" }).click();
  await expect(page.getByRole("table", { name: "Roles" }).locator(`[data-worker="${dev}"]`).getByRole("textbox", { name: /^Model of / })).toHaveValue(OTHER);
  expect(await developerModel()).toBe(OTHER);
  await shot(page, "team-suggestion-undone");
});
