// The office layout document: a JSON object the interface keeps on the
// server, with an integer "version"; the server stores it as it is sent.
export const MAX_LAYOUT_BYTES = 65_536;

export type LayoutCheck = { ok: true; config: Record<string, unknown> } | { ok: false; problem: string };

// The checks the server makes, before anything is sent: what it refuses
// would come back only as "invalid_request".
export function checkLayout(text: string): LayoutCheck {
  let config: unknown;
  try {
    config = JSON.parse(text);
  } catch {
    return { ok: false, problem: "The layout is not valid JSON." };
  }
  if (typeof config !== "object" || config === null || Array.isArray(config)) {
    return { ok: false, problem: "The layout must be a JSON object." };
  }
  const version = (config as Record<string, unknown>).version;
  if (typeof version !== "number" || !Number.isSafeInteger(version)) {
    return { ok: false, problem: 'The layout needs a whole-number "version".' };
  }
  // The bytes the request carries: the object written again, compactly.
  if (new TextEncoder().encode(JSON.stringify(config)).length > MAX_LAYOUT_BYTES) {
    return { ok: false, problem: "The layout is larger than 64 KiB." };
  }
  return { ok: true, config: config as Record<string, unknown> };
}

// The stored layout as the editor shows it.
export function layoutText(config: unknown): string {
  return config === null || config === undefined ? "" : JSON.stringify(config, null, 2);
}
