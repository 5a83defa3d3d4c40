// The icons of the window's first screen (sidebar, projects list, status
// bar), each drawn as lucide draws it but with its shapes merged into one
// path per paint (the stroked outline, and apart any shape lucide fills):
// the list's first frame is laid out and styled element by element, and a
// row's menu icon alone was four of its thirteen.
import { createLucideIcon, type IconNode, type LucideIcon } from "lucide-react";
import * as activity from "lucide-react/icons/activity";
import * as bot from "lucide-react/icons/bot";
import * as boxes from "lucide-react/icons/boxes";
import * as command from "lucide-react/icons/command";
import * as cpu from "lucide-react/icons/cpu";
import * as database from "lucide-react/icons/database";
import * as ellipsis from "lucide-react/icons/ellipsis";
import * as flaskConical from "lucide-react/icons/flask-conical";
import * as folderPlus from "lucide-react/icons/folder-plus";
import * as keyRound from "lucide-react/icons/key-round";
import * as megaphone from "lucide-react/icons/megaphone";
import * as messageSquare from "lucide-react/icons/message-square";
import * as palette from "lucide-react/icons/palette";
import * as plug from "lucide-react/icons/plug";
import * as server from "lucide-react/icons/server";
import * as settings from "lucide-react/icons/settings";
import * as squareTerminal from "lucide-react/icons/square-terminal";
import * as store from "lucide-react/icons/store";
import * as users from "lucide-react/icons/users";

type Attrs = Record<string, string | number | undefined>;

const geometry: Record<string, string[]> = {
  path: ["d"],
  circle: ["cx", "cy", "r"],
  ellipse: ["cx", "cy", "rx", "ry"],
  rect: ["x", "y", "width", "height", "rx", "ry"],
  line: ["x1", "y1", "x2", "y2"],
  polyline: ["points"],
  polygon: ["points"],
};

const num = (a: Attrs, k: string, or = 0) => (a[k] === undefined ? or : Number(a[k]));

// Closed shapes end in "Z" so their stroke meets itself with the line join,
// as the element's own outline does, not with two caps.
function ellipsePath(cx: number, cy: number, rx: number, ry: number): string {
  return `M${cx - rx} ${cy}a${rx} ${ry} 0 1 0 ${2 * rx} 0a${rx} ${ry} 0 1 0 ${-2 * rx} 0Z`;
}

function rectPath(a: Attrs): string {
  const x = num(a, "x"), y = num(a, "y"), w = num(a, "width"), h = num(a, "height");
  // As SVG: a missing radius takes the other's, and neither passes half the side.
  let rx = a.rx === undefined ? num(a, "ry") : num(a, "rx");
  let ry = a.ry === undefined ? rx : num(a, "ry");
  rx = Math.min(rx, w / 2);
  ry = Math.min(ry, h / 2);
  if (rx <= 0 || ry <= 0) return `M${x} ${y}h${w}v${h}h${-w}Z`;
  const arc = (dx: number, dy: number) => `a${rx} ${ry} 0 0 1 ${dx} ${dy}`;
  return (
    `M${x + rx} ${y}h${w - 2 * rx}${arc(rx, ry)}v${h - 2 * ry}${arc(-rx, ry)}` +
    `h${-(w - 2 * rx)}${arc(-rx, -ry)}v${-(h - 2 * ry)}${arc(rx, -ry)}Z`
  );
}

function pointsPath(points: string, closed: boolean): string {
  const n = points.trim().split(/[\s,]+/).map(Number);
  let d = "";
  for (let i = 0; i + 1 < n.length; i += 2) d += `${i === 0 ? "M" : "L"}${n[i]} ${n[i + 1]}`;
  return closed ? `${d}Z` : d;
}

const number = String.raw`[+-]?(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?`;
const leadingMove = new RegExp(String.raw`^\s*m\s*(${number})[\s,]*(${number})\s*,?\s*`);

// A path's first "m" is absolute only while it opens the data; joined after
// another shape it would move from where that one ended. Made absolute, its
// further pairs (lines relative to it) become an explicit "l".
function absoluteStart(d: string): string {
  const m = leadingMove.exec(d);
  if (!m) return d;
  const rest = d.slice(m[0].length);
  return `M${m[1]} ${m[2]}${/^[+\-.\d]/.test(rest) ? "l" : ""}${rest}`;
}

// One shape's outline as path data, or null for a shape this cannot merge.
export function shapePath(tag: string, a: Attrs): string | null {
  switch (tag) {
    case "path":
      return typeof a.d === "string" ? absoluteStart(a.d) : null;
    case "circle":
      return ellipsePath(num(a, "cx"), num(a, "cy"), num(a, "r"), num(a, "r"));
    case "ellipse":
      return ellipsePath(num(a, "cx"), num(a, "cy"), num(a, "rx"), num(a, "ry"));
    case "rect":
      return rectPath(a);
    case "line":
      return `M${num(a, "x1")} ${num(a, "y1")}L${num(a, "x2")} ${num(a, "y2")}`;
    case "polyline":
    case "polygon":
      return typeof a.points === "string" ? pointsPath(a.points, tag === "polygon") : null;
    default:
      return null;
  }
}

// An icon's shapes as one path for each set of paint attributes they carry
// (lucide's are stroke-only but for a few filled dots), in order of first
// use; a shape with children or of another kind is kept as it is.
export function mergeShapes(node: IconNode): IconNode {
  const merged = new Map<string, { attrs: Attrs; d: string[] }>();
  const out: IconNode = [];
  for (const [tag, attrs, children] of node) {
    const a = attrs as Attrs;
    const d = children ? null : shapePath(tag, a);
    if (d === null) {
      out.push(children ? [tag, attrs, children] : [tag, attrs]);
      continue;
    }
    const paint: Attrs = {};
    for (const [k, v] of Object.entries(a)) {
      if (k !== "key" && !geometry[tag]?.includes(k)) paint[k] = v;
    }
    const id = JSON.stringify(Object.entries(paint).sort());
    let group = merged.get(id);
    if (!group) {
      group = { attrs: paint, d: [] };
      merged.set(id, group);
      out.push(["path", group.attrs]);
    }
    group.d.push(d);
  }
  for (const g of merged.values()) {
    g.attrs.d = g.d.join("");
    g.attrs.key = g.attrs.d;
  }
  return out;
}

interface IconModule {
  __iconData: { name: string; node: IconNode };
}

// The packages' typings name only each icon's component; its module also
// exports the shapes it draws.
const oneElement = (m: unknown): LucideIcon => {
  const { name, node } = (m as IconModule).__iconData;
  return createLucideIcon(name, mergeShapes(node));
};

export const Activity = oneElement(activity);
export const Bot = oneElement(bot);
export const Boxes = oneElement(boxes);
export const Command = oneElement(command);
export const Cpu = oneElement(cpu);
export const Database = oneElement(database);
export const FlaskConical = oneElement(flaskConical);
export const FolderPlus = oneElement(folderPlus);
export const KeyRound = oneElement(keyRound);
export const Megaphone = oneElement(megaphone);
export const MessageSquare = oneElement(messageSquare);
export const MoreHorizontal = oneElement(ellipsis);
export const Palette = oneElement(palette);
export const Plug = oneElement(plug);
export const Server = oneElement(server);
export const Settings = oneElement(settings);
export const SquareTerminal = oneElement(squareTerminal);
export const Store = oneElement(store);
export const Users = oneElement(users);
