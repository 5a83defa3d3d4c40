// Timestamps of the output path for bench/terminal_render: it sets
// window.__morvalixTrace to an array before a flood and reads it after.
// Unset (always, outside the benchmark) each mark costs one property read.
declare global {
  interface Window {
    __morvalixTrace?: unknown[][];
  }
}

export function mark(what: string, ...values: number[]) {
  const t = typeof window === "undefined" ? undefined : window.__morvalixTrace;
  if (t) t.push([what, performance.now(), ...values]);
}
