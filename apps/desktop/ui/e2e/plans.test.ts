import { expect, test, type Page } from "@playwright/test";
import { mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { patient } from "./patience";
import { Services } from "./services";
import { doneReport, fenced, git, planDoc, ScriptedTeam, task } from "./team";

const services = new Services();
const team = new ScriptedTeam(services);
const artifacts = process.env.MORVALIX_UI_ARTIFACTS!;

async function shot(page: Page, name: string) {
  mkdirSync(artifacts, { recursive: true });
  await page.screenshot({ path: join(artifacts, `${name}.png`), fullPage: true });
}

// The page opens on the team screen of the test's project.
async function openTeam(page: Page, project: string) {
  await page.addInitScript((id) => localStorage.setItem("morvalix.project", id), project);
  await page.goto("/#/team");
  await expect(page.getByTestId("services")).toHaveText("services ready");
}

// Every column a task's card has stood in, in order, as the page drew it.
async function recordVisits(page: Page, taskId: string) {
  await page.evaluate((id) => {
    const w = window as unknown as { visits: string[] };
    w.visits = [];
    const look = () => {
      const col = document.querySelector(`[data-task="${id}"]`)?.closest("[data-testid^=column-]")?.getAttribute("data-testid");
      if (col && w.visits[w.visits.length - 1] !== col) w.visits.push(col);
    };
    look();
    new MutationObserver(look).observe(document.body, { subtree: true, childList: true, attributes: true });
  }, taskId);
}

async function visits(page: Page): Promise<string[]> {
  return page.evaluate(() => (window as unknown as { visits: string[] }).visits);
}

const ready = async (page: Page, request: string) => {
  team.answerBrief();
  const sent = await services.call("POST", `/v1/threads/${team.chat}/agent`, { request });
  expect(sent.status).toBe(201);
  const row = page.getByTestId("plan-row").first();
  await expect(row.getByTestId("plan-status")).toHaveText("Brief ready");
  await row.click();
  await expect(page.getByTestId("brief-goal")).toHaveText("Add a --version flag");
  await page.getByRole("button", { name: "Explore" }).click();
  const lead = await team.waitingRun("lead-contract.v");
  const only = task("T1");
  only.write_scope = ["README.md", "tests"];
  team.answer(lead, fenced(planDoc([only])));
  await expect(page.getByTestId("plan-state")).toHaveText("Ready");
  const body = (await sent.json()) as { plan: { id: string }; thread: { id: string } };
  return [body.plan.id, body.thread.id] as const;
};

test.describe.configure({ mode: "serial" });

test.beforeAll(async () => {
  await services.startServer();
  await services.startRunner();
});

test.afterAll(async () => {
  await services.stop();
  rmSync(services.home, { recursive: true, force: true });
});

test.afterEach(async ({}, info) => {
  if (info.status !== info.expectedStatus) {
    await info.attach("services", { body: services.logs() });
    // A run the engine started again says why: the validation error it was given.
    const why = (k: number) => team.input(k).match(/"validation_error":("(?:[^"\\]|\\.)+")/)?.[1];
    await info.attach("role runs", {
      body: team
        .started()
        .map((k) => `${k}: ${team.args(k).match(/[a-z-]+[.-]contract\.v\d+|lead-[a-z]+\.v\d+/)?.[0] ?? "?"}${why(k) ? ` after ${why(k)}` : ""}`)
        .join("\n"),
    });
  }
});

test("a request handed to the team goes from brief to a verified, merged plan in the window", async ({ page }) => {
  team.reset();
  await team.setUp("tool");
  team.analystConfirms(["T1"]);
  // The developer's second run delivers; its first waits for the test.
  team.contract("developer.contract.v5", 2, doneReport("README.md"), { "README.md": "# tool\nversion\n" });
  await openTeam(page, team.project);
  await expect(page.getByText("No plans yet")).toBeVisible();

  const [id, agent] = await ready(page, "add a --version flag");
  await shot(page, "plan-ready");
  await recordVisits(page, "T1");
  await page.getByRole("button", { name: "Start", exact: true }).click();

  // The developer works: its card stands in the developer's column.
  const board = page.getByRole("region", { name: "Board" });
  await expect(board.getByTestId("column-developer").getByTestId("task-card")).toHaveAttribute("data-task", "T1", { timeout: patient(60_000) });
  await shot(page, "plan-board-developer");
  const dev = await team.waitingRun("developer.contract.v5");
  team.answer(dev, fenced({
    status: "blocked",
    summary: "needs a choice",
    changed_files: [],
    tests_run: [],
    blocked_reason: "product_decision",
    blocked_detail: "tabs or spaces?",
  }));
  const routing = await team.waitingRun("lead-routing.v", 120_000);
  team.answer(routing, fenced({ route: "user", brief: "Which indent do you want?", diagnosis: "No style guide." }));

  // The decision card, answered in the window.
  const card = page.getByTestId("decision-card");
  await expect(card).toContainText("tabs or spaces?", { timeout: patient(60_000) });
  await expect(page.getByTestId("plan-state")).toHaveText("Needs a decision");
  await shot(page, "plan-decision");
  await page.getByLabel("Your answer").fill("use tabs");
  await card.getByRole("button", { name: "Answer" }).click();
  await expect(card).toBeHidden();

  // QA holds the task: its card waits in the review column.
  await expect(board.getByTestId("column-review").getByTestId("task-card")).toHaveAttribute("data-task", "T1", { timeout: patient(120_000) });
  const redo = team.runsOf("developer.contract.v5");
  expect(redo.length).toBe(2);
  expect(team.input(redo[1]!)).toContain("User answer: use tabs");
  const qa = await team.waitingRun("qa.contract.v5");
  await shot(page, "plan-board-qa");

  // QA passes the task: its commit is integrated, and QA's final round on
  // the whole plan waits while the user reviews.
  team.answer(qa, fenced({ verdict: "pass", summary: "prints it" }));
  await expect(board.getByTestId("column-integrated").getByTestId("task-card")).toHaveAttribute("data-task", "T1", { timeout: patient(60_000) });
  const final = await team.waitingRun("qa.contract.v5", 120_000);
  expect(final).not.toBe(qa);

  // A comment on the lane's diff goes to the lead.
  await board.getByTestId("task-card").filter({ hasText: "T1" }).click();
  const lane = page.getByRole("region", { name: "Task" });
  await expect(lane.getByRole("list", { name: "Changed files" })).toContainText("README.md");
  const modified = lane.locator(".cm-merge-b .cm-line", { hasText: "version" });
  await modified.click();
  await page.keyboard.press("End");
  await page.keyboard.press("Shift+Home");
  await expect(lane.getByText("Comment on README.md, line 2")).toBeVisible();
  await lane.getByRole("textbox", { name: /Comment on README.md/ }).fill("Print it with a v in front.");
  await shot(page, "plan-lane-diff");
  await lane.getByRole("button", { name: "Send to the lead" }).click();
  await expect(lane.getByText("Sent to the lead.")).toBeVisible();
  const triage = await team.waitingRun("lead-triage.v", 60_000);
  const note = team.input(triage);
  expect(note).toContain("README.md, line 2 (task T1)");
  expect(note).toContain("version");
  expect(note).toContain("Print it with a v in front.");
  team.answer(triage, fenced({ route: "none", reply: "Noted." }));
  // The unified layout shows the same change in one column.
  await lane.getByRole("button", { name: "Unified" }).click();
  await expect(lane.locator(".cm-changedLine", { hasText: "version" }).first()).toBeVisible();

  // QA passes the plan; the verified plan merges on its own.
  team.answer(final, fenced({ verdict: "pass", summary: "the plan works" }));
  await expect(page.getByTestId("plan-state")).toHaveText("Verified", { timeout: patient(120_000) });
  expect(await visits(page)).toEqual(expect.arrayContaining(["column-waiting", "column-developer", "column-review", "column-integrated"]));
  const merged = page.getByTestId("merged");
  await expect(merged).toBeVisible({ timeout: patient(60_000) });
  const head = git(team.repo, "rev-parse", "HEAD");
  await expect(merged).toContainText(head.slice(0, 10));
  expect(readFileSync(join(team.repo, "README.md"), "utf8")).toBe("# tool\nversion\n");
  await shot(page, "plan-verified");

  // A follow-up of the merged plan is a new plan of the same thread.
  await page.getByRole("textbox", { name: "What else to do" }).fill("Document the flag");
  await page.getByRole("button", { name: "Ask for a follow-up" }).click();
  await expect(page).not.toHaveURL(new RegExp(`/team/plans/${id}$`));
  await expect(page.getByTestId("plan-state")).toHaveText("Brief ready", { timeout: patient(30_000) });
  await expect(page.getByText("Asked: Document the flag")).toBeVisible();
  const plans = (await (await services.call("GET", `/v1/threads/${agent}/plans`)).json()) as { plans: Array<{ id: string }> };
  expect(plans.plans.map((p) => p.id)).toContain(id);
  expect(plans.plans).toHaveLength(2);
  await shot(page, "plan-followup");
});

// A plan the team verifies for the user to merge by hand: the review
// pipeline, whose reviewer joins the plan's team as the plan tests do it.
async function verifiedForHand(page: Page): Promise<string> {
  team.contract("developer.contract.v3", "any", fenced({
    commit_message: "Add the flag",
    status: "done",
    summary: "wrote README.md",
    changed_files: ["README.md"],
    tests_run: [],
  }), { "README.md": "# tool\n--version prints it\n" });
  team.contract("reviewer.contract.v4", "any", fenced({ verdict: "accept", findings: [], checked_acceptance: [] }));
  team.analystConfirms(["T1"]);
  team.answerBrief();
  const sent = await services.call("POST", `/v1/threads/${team.chat}/agent`, { request: "add a --version flag" });
  expect(sent.status).toBe(201);
  const id = ((await sent.json()) as { plan: { id: string } }).plan.id;
  await page.getByTestId("plan-row").first().click();
  await expect(page.getByTestId("plan-state")).toHaveText("Brief ready");
  await page.getByRole("button", { name: "Explore" }).click();
  const only = task("T1");
  only.test_profile = "test -f README.md";
  team.answer(await team.waitingRun("lead-contract.v"), fenced(planDoc([only])));
  await expect(page.getByTestId("plan-state")).toHaveText("Ready");
  const reviewer = {
    color: "green", effort: "", glyph: 0, handoff_to: ["lead", "developer"], id: "w5", instructions: "",
    instructions_version: 5, model: "m1", name: "Reviewer", permission: "read_only", provider: "claude",
    role: "reviewer", tools: { builtin: ["repo_read"], mcp: "all", skills: "all" },
  };
  team.sql(`UPDATE agent_plans SET pipeline = 1, team_snapshot = json_insert(team_snapshot, '$.workers[#]', json('${JSON.stringify(reviewer)}')) WHERE id = '${id}';`);
  await page.getByRole("button", { name: "Start", exact: true }).click();
  await expect(page.getByTestId("plan-state")).toHaveText("Verified", { timeout: patient(120_000) });
  return id;
}

test("a role's model saved on the team screen is what the next plan runs, and a conflicting merge changes nothing", async ({ page }) => {
  team.reset();
  await team.setUp("conflicted");
  await openTeam(page, team.project);

  // The developer moves to the other model.
  await page.getByRole("tab", { name: "Roles" }).click();
  const roles = page.getByRole("table", { name: "Roles" });
  await expect(roles.getByTestId("worker-row")).toHaveCount(4);
  await roles.locator('[data-worker="w2"]').getByRole("textbox", { name: /^Model of / }).fill("m2");
  await page.getByRole("button", { name: "Save team" }).click();
  await expect(page.getByRole("status").filter({ hasText: "Saved." })).toBeVisible();
  await shot(page, "team-roles");
  const saved = (await (await services.call("GET", `/v1/projects/${team.project}/team`)).json()) as { workers: Array<{ id: string; model: string }> };
  expect(saved.workers.find((w) => w.id === "w2")?.model).toBe("m2");
  await page.getByRole("tab", { name: "Capacity" }).click();
  await expect(page.getByTestId("capacity")).toContainText(/Developers \d+\/\d+/);
  await shot(page, "team-capacity");

  await page.getByRole("tab", { name: "Plans" }).click();
  const id = await verifiedForHand(page);
  const dev = team.runsOf("developer.contract.v3");
  expect(dev.length).toBeGreaterThan(0);
  const args = team.args(dev[0]!).split("\0");
  expect(args[args.indexOf("--model") + 1]).toBe("m2");
  const lead = team.runsOf("lead-contract.v")[0]!;
  const leadArgs = team.args(lead).split("\0");
  expect(leadArgs[leadArgs.indexOf("--model") + 1]).toBe("m1");

  // The user commits a change of their own to the same file meanwhile.
  writeFileSync(join(team.repo, "README.md"), "# tool\nmine\n");
  git(team.repo, "commit", "-q", "-am", "mine");
  const head = git(team.repo, "rev-parse", "HEAD");
  await page.reload();
  const merge = page.getByRole("region", { name: "Merge" });
  await expect(merge.getByTestId("merge-check")).toHaveText("The plan's change conflicts with the checkout in these files.");
  await expect(merge.getByRole("list", { name: "Conflicting files" })).toHaveText("README.md");
  await expect(merge.getByRole("button", { name: "Merge" })).toBeDisabled();
  await shot(page, "plan-merge-conflict");
  expect(git(team.repo, "rev-parse", "HEAD")).toBe(head);
  expect(git(team.repo, "status", "--porcelain")).toBe("");
  expect(readFileSync(join(team.repo, "README.md"), "utf8")).toBe("# tool\nmine\n");

  // Once the user's change is gone again, the merge goes through.
  git(team.repo, "reset", "-q", "--hard", "HEAD~1");
  await page.reload();
  await expect(merge.getByTestId("merge-check")).toHaveText("Ready to merge into main.");
  await merge.getByRole("button", { name: "Merge" }).click();
  await expect(merge.getByTestId("merged")).toBeVisible();
  await expect(merge.getByTestId("merged")).toContainText(git(team.repo, "rev-parse", "HEAD").slice(0, 10));
  expect(readFileSync(join(team.repo, "README.md"), "utf8")).toBe("# tool\n--version prints it\n");
  const after = (await (await services.call("GET", `/v1/plans/${id}/merge-check`)).json()) as { reason?: string };
  expect(after.reason).toBe("already_merged");
  await shot(page, "plan-merged");
});
