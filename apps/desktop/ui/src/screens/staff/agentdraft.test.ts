import { describe, expect, it } from "vitest";
import type { IntegrationField } from "./api";
import { equipmentFault, equipmentOf, equipmentWire, headFault, keptSecret, shownSetting, typeSetting, type Equipment } from "./agentdraft";

const specs = new Map<string, IntegrationField[]>([
  ["app", []],
  ["telegram", []],
  [
    "xlsx",
    [
      { key: "file", type: "text", required: true },
      { key: "sheet", type: "text", required: false },
    ],
  ],
  ["vault", [{ key: "token", type: "secret", required: true }]],
]);
const token = specs.get("vault")![0]!;

const stored = {
  tools: { builtin: ["repo_read", "bash"], mcp: ["github"], skills: "all" },
  plugins: ["lint", "sheets"],
  api_templates: ["t1"],
  outputs: [
    { name: "App", integration: "app" },
    { name: "Keywords", integration: "xlsx", settings: { file: "keywords.xlsx", extra: "kept" } },
    { name: "Vault", integration: "vault", settings: { token: "s3cret" } },
  ],
  own_skills: [{ name: "pricing", description: "when asked", body: "steps" }],
};

describe("what an agent may use and where it delivers", () => {
  it("goes back to the server as it came when nothing is touched", () => {
    expect(equipmentWire(equipmentOf(stored), specs)).toEqual(stored);
  });

  it("gives a new agent the server's defaults: three built-in tools, every server, skill and plugin, the inbox", () => {
    expect(equipmentWire(equipmentOf(undefined), specs)).toEqual({
      tools: { builtin: ["repo_read", "edit", "browser"], mcp: "all", skills: "all" },
      plugins: "all",
      api_templates: [],
      outputs: [{ name: "App", integration: "app" }],
      own_skills: [],
    });
  });

  it("reads names typed one a line or with commas, and keeps them while all are allowed", () => {
    const e = equipmentOf(stored);
    e.tools.mcp = { all: false, names: "github,\n linear , ,jira" };
    expect(equipmentWire(e, specs).tools).toMatchObject({ mcp: ["github", "linear", "jira"] });
    e.tools.mcp.all = true;
    expect(equipmentWire(e, specs).tools).toMatchObject({ mcp: "all" });
    expect(e.tools.mcp.names).toContain("linear");
    e.plugins = { all: false, names: "" };
    expect(equipmentWire(e, specs).plugins).toEqual([]);
  });

  it("sends settings the new integration does not describe only to the one they were stored for", () => {
    const e = equipmentOf(stored);
    const keywords = e.outputs[1]!;
    e.outputs[1] = { ...keywords, integration: "telegram" };
    expect(equipmentWire(e, specs).outputs[1]).toEqual({ name: "Keywords", integration: "telegram" });
    // Back again, nothing typed was lost.
    e.outputs[1] = { ...keywords };
    expect(equipmentWire(e, specs).outputs[1]).toEqual(stored.outputs[1]);
  });
});

describe("a secret setting", () => {
  const vault = () => equipmentOf(stored).outputs[2]!;

  it("is never shown back, yet is sent on unchanged", () => {
    const o = vault();
    expect(shownSetting(o, token)).toBe("");
    expect(keptSecret(o, token)).toBe(true);
    const e = equipmentOf(stored);
    expect(equipmentWire(e, specs).outputs[2]).toEqual(stored.outputs[2]);
  });

  it("takes what the user types in its place, and shows that", () => {
    const o = typeSetting(vault(), token, "n");
    expect(shownSetting(o, token)).toBe("n");
    expect(keptSecret(o, token)).toBe(false);
    expect(equipmentWire({ ...equipmentOf(stored), outputs: [o] }, specs).outputs).toEqual([{ name: "Vault", integration: "vault", settings: { token: "n" } }]);
  });

  it("typed empty, is sent as none", () => {
    const o = typeSetting(vault(), token, "");
    expect(equipmentWire({ ...equipmentOf(stored), outputs: [o] }, specs).outputs).toEqual([{ name: "Vault", integration: "vault" }]);
  });
});

describe("where a refusal of the definition belongs", () => {
  const head = { name: "Scout", instructions: "", maxRuns: "24", maxMinutes: "20" };
  it.each([
    ["a blank name", { name: "   " }, "name"],
    ["81 letters", { name: "é".repeat(81) }, "name"],
    ["80 letters with accents", { name: "é".repeat(80) }, null],
    ["too many runs a day", { maxRuns: "97" }, "maxRuns"],
    ["no number of runs", { maxRuns: "many" }, "maxRuns"],
    ["0 for the default", { maxRuns: "0", maxMinutes: "0" }, null],
    ["too long a run", { maxMinutes: "121" }, "maxMinutes"],
  ])("the agent's own fields: %s", (_n, patch, want) => {
    expect(headFault({ ...head, ...patch })).toBe(want);
  });

  const base = (): Equipment => equipmentOf(stored);
  const skill = { name: "pricing", description: "when asked", body: "steps" };
  it.each<[string, (e: Equipment) => void, string | null]>([
    ["nothing wrong", () => {}, null],
    ["a skill name in capitals", (e) => (e.skills[0]!.name = "Pricing"), "skill.0.name"],
    ["a skill name twice", (e) => e.skills.push({ ...skill }), "skill.1.name"],
    ["a skill that says not when", (e) => e.skills.push({ ...skill, name: "other", description: "" }), "skill.1.description"],
    ["eleven skills", (e) => (e.skills = Array.from({ length: 11 }, (_, i) => ({ ...skill, name: `s${i}` }))), "skills"],
    ["a skill too long", (e) => (e.skills[0]!.body = "x".repeat(20001)), "skill.0.body"],
    ["an output named like another in other case", (e) => (e.outputs[2]!.name = "keywords"), "output.2.name"],
    ["an output name with a dot", (e) => (e.outputs[0]!.name = "a.b"), "output.0.name"],
    ["a spreadsheet without its file", (e) => (e.outputs[1]!.settings.file = "  "), "output.1.setting.file"],
    ["an integration the server has not", (e) => (e.outputs[0]!.integration = "fax"), "output.0.integration"],
    // Skills are judged before outputs, as the server does.
    ["a bad skill and a bad output", (e) => ((e.skills[0]!.name = "-x"), (e.outputs[0]!.name = "")), "skill.0.name"],
  ])("outputs and skills: %s", (_n, change, want) => {
    const e = base();
    change(e);
    expect(equipmentFault(e, specs)).toBe(want);
  });

  it("does not blame an integration before the list of them is read", () => {
    const e = base();
    e.outputs[0]!.integration = "fax";
    expect(equipmentFault(e, new Map())).toBeNull();
  });
});
