// @vitest-environment node
import { describe, expect, it } from "vitest";
import { kPseudoHosts, pseudoOutsideHosts, scopePseudoReset } from "./pseudo";

const hosts = (p: "before" | "after") => `${kPseudoHosts}::${p},[class*="${p}:"]::${p}`;

describe("the pseudo-elements' reset", () => {
  it.each([
    ["the reset as Tailwind minifies it", "*,:after,:before,::backdrop{margin:0}", `*,${hosts("after")},${hosts("before")},::backdrop{margin:0}`],
    ["written out, inside layers", "@layer base{*, ::before, *::after {margin:0}}", `@layer base{*,${hosts("before")},${hosts("after")}{margin:0}}`],
    ["after another rule", ".a{color:red}:before{margin:0}", `.a{color:red}${hosts("before")}{margin:0}`],
    ["an element's own pseudo-element", ".a:before,.b::after{content:''}", ".a:before,.b::after{content:''}"],
    ["a selector list with :is()", ":is(.a,.b):before{margin:0}", ":is(.a,.b):before{margin:0}"],
    ["other pseudo-elements", "::placeholder{opacity:1}::backdrop{margin:0}", "::placeholder{opacity:1}::backdrop{margin:0}"],
    ["a universal rule without them", "*{margin:0}", "*{margin:0}"],
  ])("%s", (_what, css, scoped) => {
    expect(scopePseudoReset(css)).toBe(scoped);
  });

  it("stops the build where a box would be drawn outside the reset's hosts", () => {
    const cases: [string, string, boolean, boolean][] = [
      ["the scoped reset", scopePseudoReset("*,:after,:before{margin:0}"), true, false],
      ["a Tailwind before: utility", ".before\\:block:before{display:block}", true, false],
      ["a sheet's own ::after", ".a::after{content:''}", true, true],
      ["the reset left unscoped", "*,:before{margin:0}", true, true],
      ["the editor's injected styles", `".cm-collapsedLines":{"&:before":{content:'"x"'}}`, false, false],
      ["another script's", `"[data-toast]::after":{content:"''"}`, false, true],
      ["a script without any", "const before = 1;", false, false],
      ["the editor's list of parts", `".cm-handle-start::before, .cm-handle-end::before":{top:"-8px"}`, false, false],
      ["one part of a list outside the editor", `".cm-handle::before, .toast::before":{top:0}`, false, true],
      ["a nested key under another part", `".toast":{color:"red","&::after":{content:"''"}}`, false, true],
      [
        "the editor's styles beside another script's",
        `".cm-collapsedLines":{"&:before":{content:'"x"'}},"[data-toast]::after":{content:"''"}`,
        false,
        true,
      ],
    ];
    for (const [what, text, sheet, outside] of cases) expect(pseudoOutsideHosts(text, sheet), what).toBe(outside);
  });
});
