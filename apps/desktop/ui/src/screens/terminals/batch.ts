// A terminal's output on its way into xterm.js, joined. xterm.js parses a
// write whole before it looks at the clock and lets a frame be drawn, so a
// flood handed over in the channel's pieces is drawn nearly once per piece,
// and drawing, not parsing, takes most of the page's time. What comes while
// a write is in xterm.js waits and goes as the next one once that one is
// parsed, cut into writes of at most kBatchLimit characters. The slower the
// page, the larger the writes and the fewer the frames in a flood, while a
// key's echo, coming alone, goes at once. xterm.js never holds more than the
// write it is parsing, so the writer sees the terminal's state as the write
// will find it (`dropScrolledOff` depends on that).
//
// In a flood (the write before was at least kFloodWrite) a write smaller than
// the limit waits up to kGatherMs for more: each write costs xterm.js the
// parse of the lines it keeps (the buffer's rows and more, see
// `dropScrolledOff`) whatever its size, so a flood handed over as it comes,
// in writes about that size, is parsed nearly whole, while writes at the
// limit leave most of it out. A write after a small one (a key's echo, a
// prompt) never waits.
import { mark } from "../../bridge/trace";

export const kBatchLimit = 2 << 20;
export const kFloodWrite = 256 << 10;
export const kGatherMs = 30;

// Hands xterm.js the text; done is called once it is parsed.
export type Writer = (data: string, done: () => void) => void;

export class OutputBatch {
  private pieces: string[] = [];
  private size = 0;
  private waiting: (() => void)[] = [];
  // Writes cut at the limit, waiting for the one in xterm.js.
  private full: { data: string; waiting: (() => void)[] }[] = [];
  // A write handed to xterm.js and not parsed yet.
  private writing = false;
  private queued = false;
  // The size of the last write, and the timer of a write waiting for more.
  private lastWrite = 0;
  private gathering: ReturnType<typeof setTimeout> | null = null;

  constructor(
    private readonly write: Writer,
    private readonly limit = kBatchLimit,
    private readonly flood = { write: kFloodWrite, ms: kGatherMs },
  ) {}

  // Settles once xterm.js has parsed this piece (and those joined with it).
  add(data: string): Promise<void> {
    return new Promise<void>((resolve) => {
      if (this.size > 0 && this.size + data.length > this.limit) this.seal();
      this.pieces.push(data);
      this.size += data.length;
      this.waiting.push(resolve);
      if (this.size >= this.limit) this.seal();
      if (this.writing || this.queued) return;
      // Pieces of the same turn (one script of the channel's) join first.
      this.queued = true;
      queueMicrotask(() => {
        this.queued = false;
        if (!this.writing) this.next();
      });
    });
  }

  private seal() {
    if (this.pieces.length === 0) return;
    this.full.push({ data: this.pieces.join(""), waiting: this.waiting });
    this.pieces = [];
    this.size = 0;
    this.waiting = [];
  }

  private next() {
    if (this.writing) return;
    if (this.full.length === 0) {
      if (this.size === 0) return;
      if (this.lastWrite >= this.flood.write) {
        this.gathering ??= setTimeout(() => {
          this.gathering = null;
          this.lastWrite = 0;
          this.next();
        }, this.flood.ms);
        return;
      }
      this.seal();
    }
    if (this.gathering) {
      clearTimeout(this.gathering);
      this.gathering = null;
    }
    const batch = this.full.shift()!;
    this.writing = true;
    this.lastWrite = batch.data.length;
    mark("write", batch.data.length);
    this.write(batch.data, () => {
      this.writing = false;
      mark("parsed", this.full.length + (this.pieces.length > 0 ? 1 : 0));
      for (const done of batch.waiting) done();
      this.next();
    });
  }
}
