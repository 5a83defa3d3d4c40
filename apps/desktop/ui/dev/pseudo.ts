// The style sheet's reset of the pseudo-elements (box-sizing, margins and
// borders of every ::before and ::after), scoped to where the interface
// draws any: the code editor, and an element with one of Tailwind's
// before:/after: utilities. A rule that may match any element's ::before or
// ::after makes WebKit resolve both pseudo-elements' styles for every
// element, to learn that they have no content: about half of the first
// frame's style time (its ~950 elements, 27 against 15 ms), for boxes that
// are never drawn.

// Where a pseudo-element is drawn: the editor's own styles give its parts
// ::before and ::after boxes.
export const kPseudoHosts = ":is(.cm-editor,.cm-editor *)";

// A selector list split at its top-level commas (not those inside :is()).
function items(list: string): string[] {
  const out: string[] = [];
  let depth = 0;
  let from = 0;
  for (let i = 0; i < list.length; i++) {
    const c = list[i];
    if (c === "(") depth++;
    else if (c === ")") depth--;
    else if (c === "," && depth === 0) {
      out.push(list.slice(from, i));
      from = i + 1;
    }
  }
  out.push(list.slice(from));
  return out;
}

// The rules of `css` whose selectors name every element's ::before or
// ::after (`*::before`, `::after`, `:before`) with those selectors scoped;
// every other selector and rule as it was.
export function scopePseudoReset(css: string): string {
  return css.replace(/(^|[{};])([^{};@]+)\{/g, (whole, before: string, list: string) => {
    let changed = false;
    const scoped = items(list).flatMap((item) => {
      const bare = /^\s*\*?::?(before|after)\s*$/.exec(item);
      if (!bare) return [item];
      changed = true;
      const pseudo = `::${bare[1]}`;
      return [`${kPseudoHosts}${pseudo}`, `[class*="${bare[1]}:"]${pseudo}`];
    });
    return changed ? `${before}${scoped.join(",")}{` : whole;
  });
}

// Whether a built file (a style sheet, or a script that injects styles)
// gives ::before or ::after boxes anywhere outside the editor's parts: the
// build stops on one, since the reset would not reach them.
export function pseudoOutsideHosts(text: string, isStyleSheet: boolean): boolean {
  if (isStyleSheet) {
    const rules = [...text.matchAll(/(?:^|[{};])([^{};@]+)\{/g)].map((m) => m[1]!);
    return rules.some((list) =>
      items(list).some(
        (item) =>
          /::?(before|after)\b/.test(item) &&
          !item.startsWith(kPseudoHosts) &&
          !/\[class\*="(before|after):"\]/.test(item) &&
          !/(before|after)\\:/.test(item),
      ),
    );
  }
  // A script gives a box through a style key ("sel::before": {...}), each
  // looked at in its own quotes; the editor's themes are the only ones
  // allowed, and their nested keys ("&:before") sit under the part they style.
  return [...text.matchAll(/::?(before|after)\b/g)].some((m) => {
    const at = m.index;
    const open = Math.max(...["\"", "'", "`"].map((q) => text.lastIndexOf(q, at)));
    const quote = open < 0 ? "" : text[open]!;
    const close = quote ? text.indexOf(quote, at) : -1;
    if (close < 0) return true;
    return items(text.slice(open + 1, close)).some((item) => {
      const sel = item.trim();
      if (!/::?(before|after)\b/.test(sel)) return false;
      if (!sel.startsWith("&")) return !sel.startsWith(".cm-");
      const keys = [...text.slice(0, open).matchAll(/"([^"&][^"]*)":\{/g)];
      return !(keys.length > 0 && keys[keys.length - 1]![1]!.trim().startsWith(".cm-"));
    });
  });
}
