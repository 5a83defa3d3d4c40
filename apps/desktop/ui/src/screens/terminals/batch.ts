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
import { mark } from "../../bridge/trace";

export const kBatchLimit = 2 << 20;

// Hands xterm.js the pieces of one write, in order; done is called once they
// are parsed. They come unjoined: the writer joins only what it keeps.
// plain[i]: pieces[i] is known to be plain text (see dropScrolledOff).
export type Writer = (pieces: string[], done: () => void, plain: boolean[]) => void;

export class OutputBatch {
  private pieces: string[] = [];
  private plain: boolean[] = [];
  private size = 0;
  private waiting: (() => void)[] = [];
  // Writes cut at the limit, waiting for the one in xterm.js.
  private full: { pieces: string[]; plain: boolean[]; size: number; waiting: (() => void)[] }[] = [];
  // A write handed to xterm.js and not parsed yet.
  private writing = false;
  private queued = false;

  constructor(
    private readonly write: Writer,
    private readonly limit = kBatchLimit,
  ) {}

  // Settles once xterm.js has parsed this piece (and those joined with it).
  add(data: string, plain = false): Promise<void> {
    return new Promise<void>((resolve) => {
      if (this.size > 0 && this.size + data.length > this.limit) this.seal();
      this.pieces.push(data);
      this.plain.push(plain);
      this.size += data.length;
      this.waiting.push(resolve);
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
    this.full.push({ pieces: this.pieces, plain: this.plain, size: this.size, waiting: this.waiting });
    this.pieces = [];
    this.plain = [];
    this.size = 0;
    this.waiting = [];
  }

  private next() {
    if (this.full.length === 0) this.seal();
    const batch = this.full.shift();
    if (!batch) return;
    this.writing = true;
    mark("write", batch.size);
    this.write(
      batch.pieces,
      () => {
        this.writing = false;
        mark("parsed", this.full.length + (this.pieces.length > 0 ? 1 : 0));
        for (const done of batch.waiting) done();
        this.next();
      },
      batch.plain,
    );
  }
}
