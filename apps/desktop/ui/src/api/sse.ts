// An incremental reader of the server's event-stream framing: "id:",
// "event:" and "data:" lines, a blank line ending each frame, ":" comments
// (the prelude and heartbeats) skipped. Chunks may split a frame, a line or
// a CR LF pair anywhere.

export interface Frame {
  id: string | null;
  event: string;
  data: string;
}

export class FrameReader {
  private buf = "";
  private id: string | null = null;
  private event = "";
  private data: string[] = [];
  private hasData = false;

  push(chunk: string): Frame[] {
    this.buf += chunk;
    const out: Frame[] = [];
    for (;;) {
      const nl = this.buf.search(/\r\n|\r|\n/);
      if (nl < 0) break;
      // A lone CR at the chunk's end may be the first half of CR LF.
      if (this.buf[nl] === "\r" && nl === this.buf.length - 1) break;
      const len = this.buf.startsWith("\r\n", nl) ? 2 : 1;
      const line = this.buf.slice(0, nl);
      this.buf = this.buf.slice(nl + len);
      const frame = this.line(line);
      if (frame) out.push(frame);
    }
    return out;
  }

  private line(line: string): Frame | null {
    if (line === "") {
      if (!this.hasData) {
        this.id = null;
        this.event = "";
        return null;
      }
      const f: Frame = { id: this.id, event: this.event || "message", data: this.data.join("\n") };
      this.id = null;
      this.event = "";
      this.data = [];
      this.hasData = false;
      return f;
    }
    if (line.startsWith(":")) return null;
    const colon = line.indexOf(":");
    const field = colon < 0 ? line : line.slice(0, colon);
    let value = colon < 0 ? "" : line.slice(colon + 1);
    if (value.startsWith(" ")) value = value.slice(1);
    if (field === "id") this.id = value;
    else if (field === "event") this.event = value;
    else if (field === "data") {
      this.data.push(value);
      this.hasData = true;
    }
    return null;
  }
}
