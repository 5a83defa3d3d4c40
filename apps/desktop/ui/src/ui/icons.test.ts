import { createElement } from "react";
import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it } from "vitest";
import * as boxes from "lucide-react/icons/boxes";
import * as keyRound from "lucide-react/icons/key-round";
import * as server from "lucide-react/icons/server";
import { KeyRound, MoreHorizontal, Server, mergeShapes, shapePath } from "./icons";

type Node = Parameters<typeof mergeShapes>[0];
const nodeOf = (m: unknown): Node => (m as { __iconData: { node: Node } }).__iconData.node;

describe("a shape's outline as path data", () => {
  it.each([
    ["a path as it is", "path", { d: "M3 3h4" }, "M3 3h4"],
    ["a path's opening move made absolute", "path", { d: "m7.5 4.27 9 5.15" }, "M7.5 4.27l9 5.15"],
    ["a move straight followed by a signed pair", "path", { d: "m12 3-1.9 5.8" }, "M12 3l-1.9 5.8"],
    ["a relative move later in a path kept", "path", { d: "M2 2m3 3h1" }, "M2 2m3 3h1"],
    ["a circle closed on itself", "circle", { cx: "12", cy: "12", r: "1" }, "M11 12a1 1 0 1 0 2 0a1 1 0 1 0 -2 0Z"],
    ["an ellipse by both radii", "ellipse", { cx: "12", cy: "5", rx: "9", ry: "3" }, "M3 5a9 3 0 1 0 18 0a9 3 0 1 0 -18 0Z"],
    ["a square-cornered rect", "rect", { x: "2", y: "3", width: "4", height: "5" }, "M2 3h4v5h-4Z"],
    [
      "a rounded rect, the missing radius taken from the other",
      "rect",
      { x: "4", y: "4", width: "16", height: "16", rx: "2" },
      "M6 4h12a2 2 0 0 1 2 2v12a2 2 0 0 1 -2 2h-12a2 2 0 0 1 -2 -2v-12a2 2 0 0 1 2 -2Z",
    ],
    [
      "a radius past half the side held to it",
      "rect",
      { x: "0", y: "0", width: "4", height: "2", rx: "3" },
      "M2 0h0a2 1 0 0 1 2 1v0a2 1 0 0 1 -2 1h0a2 1 0 0 1 -2 -1v0a2 1 0 0 1 2 -1Z",
    ],
    ["a line", "line", { x1: "6", y1: "6", x2: "6.01", y2: "6" }, "M6 6L6.01 6"],
    ["a polyline left open", "polyline", { points: "1,2 3 4,5 6" }, "M1 2L3 4L5 6"],
    ["a polygon closed", "polygon", { points: "1 2 3 4 5 6" }, "M1 2L3 4L5 6Z"],
    ["another kind kept apart", "text", { x: "1" }, null],
  ])("%s", (_, tag, attrs, want) => {
    expect(shapePath(tag, attrs)).toBe(want);
  });
});

describe("an icon's shapes merged", () => {
  it("makes one path of the stroked shapes and another of the filled ones, in order", () => {
    const node = nodeOf(keyRound);
    const merged = mergeShapes(node);
    expect(merged.map(([tag, a]) => [tag, a.fill])).toEqual([["path", undefined], ["path", "currentColor"]]);
    const stroked = node.filter(([, a]) => a.fill === undefined).map(([t, a]) => shapePath(t, a as Record<string, string>));
    expect(merged[0]?.[1].d).toBe(stroked.join(""));
  });

  it("keeps a shape with children as it is", () => {
    const group = ["g", { key: "g" }, [["path", { d: "M1 1", key: "p" }]]] as const;
    const merged = mergeShapes([["path", { d: "M0 0", key: "a" }], group as never, ["path", { d: "M2 2", key: "b" }]]);
    expect(merged.map(([tag]) => tag)).toEqual(["path", "g"]);
    expect(merged[0]?.[1].d).toBe("M0 0M2 2");
  });

  it.each([
    ["the row's menu icon", MoreHorizontal, 1],
    ["a status icon of rects and lines", Server, 1],
    ["an icon with filled dots", KeyRound, 2],
  ])("draws %s in as many elements as it has paints", (_, icon, paths) => {
    const html = renderToStaticMarkup(createElement(icon, { "aria-hidden": true, className: "h-4 w-4" }));
    expect(html.match(/<(?!\/)[a-z]+/g)?.slice(1)).toEqual(Array(paths).fill("<path"));
    expect(html).toContain('stroke="currentColor"');
    expect(html).toContain('class="lucide');
  });

  it("draws every shape of lucide's icon", () => {
    const node = nodeOf(server);
    const html = renderToStaticMarkup(createElement(Server));
    for (const [tag, a] of node) expect(html).toContain(shapePath(tag, a as Record<string, string>));
  });

  it.each([
    ["boxes", boxes],
    ["key-round", keyRound],
    ["server", server],
  ])("starts each of %s's shapes where lucide does, wherever the last one ended", (_, m) => {
    for (const [tag, a] of nodeOf(m)) expect(shapePath(tag, a as Record<string, string>)).toMatch(/^M/);
  });
});
