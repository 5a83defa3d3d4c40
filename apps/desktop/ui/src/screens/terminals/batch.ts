// A terminal's output on its way into xterm.js, joined. xterm.js parses a
// write whole before it looks at the clock and lets a frame be drawn, so a
// flood handed over in the channel's pieces is drawn nearly once per piece,
// and drawing, not parsing, takes most of the page's time. What comes while
// a write is in xterm.js waits and goes as the next one, handed over early
// only when it reaches kBatchLimit characters. The slower the page, the
// larger the writes and the fewer the frames in a flood, while a key's echo,
// coming alone, goes at once.
export const kBatchLimit = 2 << 20;

// Hands xterm.js the text; done is called once it is parsed.
export type Writer = (data: string, done: () => void) => void;

export class OutputBatch {
  private pieces: string[] = [];
  private size = 0;
  private waiting: (() => void)[] = [];
  // Writes handed to xterm.js and not parsed yet.
  private writing = 0;
  private queued = false;

  constructor(
    private readonly write: Writer,
    private readonly limit = kBatchLimit,
  ) {}

  // Settles once xterm.js has parsed this piece (and those joined with it).
  add(data: string): Promise<void> {
    return new Promise<void>((resolve) => {
      if (this.size > 0 && this.size + data.length > this.limit) this.flush();
      this.pieces.push(data);
      this.size += data.length;
      this.waiting.push(resolve);
      if (this.writing > 0 || this.queued) return;
      // Pieces of the same turn (one script of the channel's) join first.
      this.queued = true;
      queueMicrotask(() => {
        this.queued = false;
        if (this.writing === 0) this.flush();
      });
    });
  }

  private flush() {
    if (this.pieces.length === 0) return;
    const data = this.pieces.join("");
    const waiting = this.waiting;
    this.pieces = [];
    this.size = 0;
    this.waiting = [];
    this.writing += 1;
    this.write(data, () => {
      this.writing -= 1;
      for (const done of waiting) done();
      if (this.writing === 0) this.flush();
    });
  }
}
