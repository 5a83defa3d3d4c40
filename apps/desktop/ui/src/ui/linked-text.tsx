import { Fragment } from "react";
import { openURL } from "../bridge/opener";

export interface Piece {
  text: string;
  href?: string;
}

const urlPattern = /\bhttps?:\/\/[^\s<>"'`]+/g;

// Splits message-like text into plain runs and web addresses; a trailing
// sentence mark is not part of the address.
export function linkPieces(text: string): Piece[] {
  const out: Piece[] = [];
  let at = 0;
  for (const m of text.matchAll(urlPattern)) {
    let url = m[0];
    const trail = /[.,;:!?)\]]+$/.exec(url);
    if (trail) url = url.slice(0, -trail[0].length);
    const start = m.index;
    if (start > at) out.push({ text: text.slice(at, start) });
    out.push({ text: url, href: url });
    at = start + url.length;
  }
  if (at < text.length) out.push({ text: text.slice(at) });
  return out;
}

// Text from the server or an agent, shown as text; its links open outside.
export function LinkedText({ text }: { text: string }) {
  return (
    <>
      {linkPieces(text).map((p, i) =>
        p.href ? (
          <a
            key={i}
            href={p.href}
            rel="noopener noreferrer"
            className="text-accent underline underline-offset-2"
            onClick={(e) => {
              e.preventDefault();
              void openURL(p.href!).catch(() => {});
            }}
          >
            {p.text}
          </a>
        ) : (
          <Fragment key={i}>{p.text}</Fragment>
        ),
      )}
    </>
  );
}
