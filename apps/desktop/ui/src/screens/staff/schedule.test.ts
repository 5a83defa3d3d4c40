import { describe, expect, it } from "vitest";
import { describe as say, formOf, inZone, scheduleOf, wire } from "./schedule";

describe("the schedule form", () => {
  const base = formOf({ kind: "daily", at: "08:30", tz: "Asia/Tokyo" });

  it.each([
    ["daily", {}, { kind: "daily", at: "08:30", tz: "Asia/Tokyo" }],
    ["manual drops the times", { kind: "manual" }, { kind: "manual" }],
    ["weekly sorts its days", { kind: "weekly", days: [5, 1] }, { kind: "weekly", at: "08:30", days: [1, 5], tz: "Asia/Tokyo" }],
    ["interval takes minutes", { kind: "interval", every: "30" }, { kind: "interval", every: 30, tz: "Asia/Tokyo" }],
    ["monthly takes its day", { kind: "monthly", day: "31" }, { kind: "monthly", at: "08:30", day: 31, tz: "Asia/Tokyo" }],
  ])("%s", (_name, patch, want) => {
    expect(scheduleOf({ ...base, ...patch })).toEqual(want);
  });

  it("keeps what was typed for another kind when the kind changes", () => {
    const typed = { ...base, kind: "interval", every: "45" };
    const back = { ...typed, kind: "daily" };
    expect(scheduleOf(back)).toEqual({ kind: "daily", at: "08:30", tz: "Asia/Tokyo" });
    expect(scheduleOf({ ...back, kind: "interval" }).every).toBe(45);
  });

  it("sends a number that is not one as text, for the server to refuse", () => {
    const s = scheduleOf({ ...base, kind: "interval", every: "ten" });
    expect(Number.isNaN(s.every)).toBe(true);
    expect(JSON.parse(JSON.stringify(wire(s)))).toEqual({ kind: "interval", every: "", tz: "Asia/Tokyo" });
  });

  it("reads a stored schedule back into the form", () => {
    const f = formOf({ kind: "weekly", at: "07:00", days: [0, 6], tz: "Europe/Berlin" });
    expect(f).toMatchObject({ kind: "weekly", at: "07:00", days: [0, 6], tz: "Europe/Berlin" });
  });
});

describe("a one-off time in the schedule's zone", () => {
  it.each([
    ["Tokyo", "2027-01-05T09:00", "Asia/Tokyo", "2027-01-05T00:00:00.000Z"],
    ["New York in winter", "2027-01-05T09:00", "America/New_York", "2027-01-05T14:00:00.000Z"],
    ["New York in summer", "2027-07-05T09:00", "America/New_York", "2027-07-05T13:00:00.000Z"],
    ["Berlin on the morning the clocks go forward", "2027-03-28T04:00", "Europe/Berlin", "2027-03-28T02:00:00.000Z"],
    ["Berlin the evening before", "2027-03-27T23:30", "Europe/Berlin", "2027-03-27T22:30:00.000Z"],
  ])("%s", (_name, wall, tz, want) => {
    const s = scheduleOf({ ...formOf(undefined), kind: "once", once: wall, tz });
    expect(s).toEqual({ kind: "once", once: want, tz });
    // And a stored one reads back as the same wall clock.
    expect(formOf(s).once).toBe(wall);
  });

  it("keeps the wall clock when the zone changes, so the instant moves with it", () => {
    const f = { ...formOf(undefined), kind: "once", once: "2027-01-05T09:00" };
    expect(scheduleOf({ ...f, tz: "Asia/Tokyo" }).once).toBe("2027-01-05T00:00:00.000Z");
    expect(scheduleOf({ ...f, tz: "UTC" }).once).toBe("2027-01-05T09:00:00.000Z");
  });

  it("sends no time for text that is none", () => {
    expect(scheduleOf({ ...formOf(undefined), kind: "once", once: "", tz: "UTC" })).toEqual({ kind: "once", tz: "UTC" });
  });
});

describe("times in the schedule's zone", () => {
  it("shows the wall clock of the zone, not of the machine", () => {
    const at = "2026-12-30T00:00:00Z";
    expect(inZone(at, "Asia/Tokyo")).toContain("09:00");
    expect(inZone(at, "America/New_York")).toContain("19:00");
  });

  it("falls back to the machine's zone for a name it does not know", () => {
    expect(inZone("2026-12-30T00:00:00Z", "Not/AZone")).toMatch(/2026/);
  });

  it("describes each kind in words", () => {
    expect(say({ kind: "weekly", at: "08:00", days: [1, 3], tz: "UTC" })).toBe("Mon, Wed at 08:00 (UTC)");
    expect(say({ kind: "manual" })).toBe("Only by hand");
  });
});
