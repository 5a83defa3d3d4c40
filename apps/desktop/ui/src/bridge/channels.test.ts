import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { channel, closeChannel } from "./bridge";

// As the page runs inside the desktop (jsdom cannot load the desktop's scheme).
vi.mock("./where", () => ({ pageProtocol: () => "morvalix:" }));

interface Word {
  channel: number;
  taken?: number;
  closed?: boolean;
}

// Stands in for the desktop's script world: records the page's words on its channels.
let words: Word[] = [];
function onMessage(e: MessageEvent) {
  const w = (e.data as { morvalixChannel?: Word }).morvalixChannel;
  if (w) words.push(w);
}
// The posted messages arrive as tasks of their own. The page posts its count
// from a microtask: those queued go first, so that its message's task is
// queued before the wait's, however late a loaded machine runs them.
const settle = async () => {
  for (let i = 0; i < 10; i++) await Promise.resolve();
  await new Promise((r) => setTimeout(r, 10));
};

beforeEach(() => {
  words = [];
  window.addEventListener("message", onMessage);
});
afterEach(async () => {
  // What a test posted last arrives before the next one listens.
  await settle();
  window.removeEventListener("message", onMessage);
});

describe("the page's channels", () => {
  it("tell the desktop how many events were taken, once for those of one turn", async () => {
    const got: unknown[] = [];
    const ch = channel((p) => {
      got.push(p);
    });
    // The desktop's delivery: the events of one turn as one JSON text.
    window.__morvalix!.channels(ch, '[1,{"n":2},"3"]');
    await settle();
    expect(got).toEqual([1, { n: 2 }, "3"]);
    expect(words).toEqual([{ channel: ch, taken: 3 }]);
    window.__morvalix!.channels(ch, "[4]");
    await settle();
    expect(words).toEqual([
      { channel: ch, taken: 3 },
      { channel: ch, taken: 4 },
    ]);
    closeChannel(ch);
  });

  it("give an event the text that came beside the JSON as its data", async () => {
    const got: unknown[] = [];
    const ch = channel((p) => {
      got.push(p);
    });
    // A terminal's output: texts keyed by the event's place in the array;
    // text the desktop could not send apart stays inside the JSON.
    window.__morvalix!.channels(
      ch,
      '[{"type":"output","seq":1},{"type":"state"},{"type":"output","seq":2,"data":"x\\ufffdy"},{"type":"output","seq":3}]',
      { 0: "a\u2028<b>\r\n", 3: "" },
    );
    await settle();
    expect(got).toEqual([
      { type: "output", seq: 1, data: "a\u2028<b>\r\n" },
      { type: "state" },
      { type: "output", seq: 2, data: "x\ufffdy" },
      { type: "output", seq: 3, data: "" },
    ]);
    expect(words).toEqual([{ channel: ch, taken: 4 }]);
    closeChannel(ch);
  });

  it("count an event whose handler returned a promise once it settles, fulfilled or not", async () => {
    const pending: Array<{ resolve: () => void; reject: (e: unknown) => void }> = [];
    const ch = channel(
      () =>
        new Promise<void>((resolve, reject) => {
          pending.push({ resolve, reject });
        }),
    );
    window.__morvalix!.channel(ch, "a");
    window.__morvalix!.channel(ch, "b");
    await settle();
    expect(words).toEqual([]);
    pending[0]!.resolve();
    await settle();
    expect(words).toEqual([{ channel: ch, taken: 1 }]);
    pending[1]!.reject(new Error("drawn badly"));
    await settle();
    expect(words).toEqual([
      { channel: ch, taken: 1 },
      { channel: ch, taken: 2 },
    ]);
    closeChannel(ch);
  });

  it("say a channel is closed when the page closes it, or once when events come for none", async () => {
    const ch = channel(() => {});
    closeChannel(ch);
    closeChannel(ch);
    window.__morvalix!.channel(ch, "late");
    window.__morvalix!.channel(987654, "stray");
    window.__morvalix!.channel(987654, "stray again");
    await settle();
    expect(words).toEqual([
      { channel: ch, closed: true },
      { channel: 987654, closed: true },
    ]);
  });
});
