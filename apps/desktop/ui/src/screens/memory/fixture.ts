// A record as the server sends it, for the memory screen's tests.
import type { Memory } from "../../api/memory";

export function memory(over: Partial<Memory> = {}): Memory {
  return {
    review_reason: "",
    id: "m1",
    scope: "project",
    project_id: "p1",
    kind: "fact",
    text: "The build uses Ninja.",
    status: "verified",
    pinned: false,
    created_at: "2026-01-01T00:00:00.000000Z",
    updated_at: "2026-01-01T00:00:00.000000Z",
    used_count: 0,
    revision: 1,
    origin: "user",
    uses_7d: 0,
    uses_total: 0,
    role_uses: {},
    reinforced_count: 0,
    shown_total: 0,
    ...over,
  };
}
