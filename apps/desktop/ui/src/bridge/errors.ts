// A refused command: `code` is the desktop's short snake_case code.
export class BridgeError extends Error {
  constructor(
    readonly code: string,
    readonly detail?: string,
  ) {
    super(detail ? `${code}: ${detail}` : code);
    this.name = "BridgeError";
  }
}

// Native errors come as a code string, or a record with a code and a detail.
export function toBridgeError(value: unknown): BridgeError {
  if (value instanceof BridgeError) return value;
  if (typeof value === "string") return new BridgeError(value);
  if (typeof value === "object" && value !== null) {
    const { code, detail } = value as { code?: unknown; detail?: unknown };
    if (typeof code === "string") return new BridgeError(code, typeof detail === "string" ? detail : undefined);
  }
  return new BridgeError("bridge_failed", String(value));
}

