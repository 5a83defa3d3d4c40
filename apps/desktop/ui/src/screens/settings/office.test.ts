import { describe, expect, it } from "vitest";
import { checkLayout, layoutText, MAX_LAYOUT_BYTES } from "./office";

// A layout object whose compact JSON is exactly n bytes.
function ofBytes(n: number): string {
  const base = JSON.stringify({ version: 1, pad: "" });
  return JSON.stringify({ version: 1, pad: "x".repeat(n - base.length) });
}

describe("the office layout check", () => {
  const cases: Array<[string, string, string | null]> = [
    ["a version alone", '{"version": 2}', null],
    ["version 0 and members of the interface's own", '{"version": 0, "desks": [{"id": "a"}]}', null],
    ["a version written as 1.0 is the integer 1", '{"version": 1.0}', null],
    ["not JSON", "{version: 1}", "The layout is not valid JSON."],
    ["two objects", '{"version": 1}{"version": 2}', "The layout is not valid JSON."],
    ["empty", "", "The layout is not valid JSON."],
    ["an array", "[1]", "The layout must be a JSON object."],
    ["null", "null", "The layout must be a JSON object."],
    ["a number", "3", "The layout must be a JSON object."],
    ["no version", '{"desks": []}', 'The layout needs a whole-number "version".'],
    ["a null version", '{"version": null}', 'The layout needs a whole-number "version".'],
    ["a fraction", '{"version": 1.5}', 'The layout needs a whole-number "version".'],
    ["a version as text", '{"version": "1"}', 'The layout needs a whole-number "version".'],
    ["a version past 64 bits", '{"version": 1e300}', 'The layout needs a whole-number "version".'],
    ["exactly 64 KiB", ofBytes(MAX_LAYOUT_BYTES), null],
    ["one byte more", ofBytes(MAX_LAYOUT_BYTES + 1), "The layout is larger than 64 KiB."],
  ];
  it.each(cases)("%s", (_name, text, problem) => {
    const got = checkLayout(text);
    if (problem === null) {
      expect(got).toEqual({ ok: true, config: JSON.parse(text) });
    } else {
      expect(got).toEqual({ ok: false, problem });
    }
  });

  it("counts the bytes of the text sent, not its characters", () => {
    // "ç" is two bytes: half as many fit.
    const base = JSON.stringify({ version: 1, pad: "" }).length;
    const half = (MAX_LAYOUT_BYTES - base) / 2;
    expect(checkLayout(JSON.stringify({ version: 1, pad: "ç".repeat(half) })).ok).toBe(true);
    expect(checkLayout(JSON.stringify({ version: 1, pad: "ç".repeat(half + 1) })).ok).toBe(false);
  });

  it("shows nothing for a layout never saved, and a saved one indented", () => {
    expect(layoutText(null)).toBe("");
    expect(layoutText({ version: 1 })).toBe('{\n  "version": 1\n}');
  });
});
