/*
 * Runs short lists through latest::Backlog and compares the ids of the envelopes that remain, in
 * order. The helpers build envelopes with valid payloads by default, and a case breaks one thing
 * at a time: the time, the provider, an extra member or the schema version. Where a snapshot is
 * unreadable, the expected list holds the ones on both sides of it, which shows that it cleared
 * the candidates.
 */
#include "server/internal/replay/compact/latest/latest.h"

#include <gtest/gtest.h>

namespace morvalix::replay::compact::latest {
namespace {

using contract::Envelope;

Envelope env(const std::string& id, const std::string& type, const std::string& payload = "{}",
             const std::string& run = "", std::uint64_t schema = 1) {
  Envelope e;
  e.event_id = id;
  e.type = type;
  e.payload = payload;
  e.run_id = run;
  // An envelope without a run gets no thread either; reasoning snapshots need both to be read.
  e.thread_id = run.empty() ? "" : "t1";
  e.schema_version = schema;
  e.occurred_at = "2026-12-17T06:00:00Z";
  return e;
}

Envelope capacity(const std::string& id, const std::string& at) {
  return env(id, "capacity.updated",
             R"({"observed_at":")" + at + R"(","developers":1,"total":2,"active":0,"queued":0})");
}

Envelope quota(const std::string& id, const std::string& provider, const std::string& at,
               const std::string& extra = "") {
  // The extra text goes in just before the closing brace, so it must start with a comma to add a
  // member.
  return env(id, "quota.updated",
             R"({"provider":")" + provider + R"(","windows":[],"observed_at":")" + at + "\"" + extra + "}");
}

// Carries no time of its own, so only list position decides between two of them.
Envelope reasoning(const std::string& id) { return env(id, "reasoning.updated", R"({"active":true})", "r1"); }

std::vector<std::string> ids(const std::vector<Envelope>& es) {
  std::vector<std::string> out;
  for (const auto& e : es) out.push_back(e.event_id);
  return out;
}

TEST(Backlog, KeepsTheLatestSnapshotPerKey) {
  using V = std::vector<std::string>;
  struct Case {
    std::string name;
    std::vector<Envelope> in;
    V want;
  };
  // Put last in most cases, because the final envelope always stays and would otherwise hide
  // whether a snapshot there was dropped.
  const auto other = env("x", "thread.created");
  // In the run case B replaces A, then run.completed removes B from the candidates, so B stays; C
  // comes after the end and is not tracked, so it stays as well. With acceptance under schema
  // version 2 the run never opens, and both A and B remain.
  const Case cases[] = {
      {"capacity by observed time",
       {capacity("a", "2026-01-01T10:00:00Z"), capacity("b", "2026-01-01T10:02:00Z"),
        capacity("c", "2026-01-01T10:01:00Z"), other},
       V{"b", "x"}},
      {"equal capacity times keep the first",
       {capacity("a", "2026-01-01T10:00:00Z"), capacity("b", "2026-01-01T10:00:00.000Z"), other},
       V{"a", "x"}},
      {"equal quota times keep the second",
       {quota("a", "claude", "2026-01-01T10:00:00Z"), quota("b", "claude", "2026-01-01T10:00:00Z"), other},
       V{"b", "x"}},
      {"quota per provider",
       {quota("a", "claude", "2026-01-01T10:00:00Z"), quota("b", "codex", "2026-01-01T10:00:00Z"), other},
       V{"a", "b", "x"}},
      {"the last envelope always stays",
       {capacity("a", "2026-01-01T10:02:00Z"), capacity("b", "2026-01-01T10:00:00Z")},
       V{"a", "b"}},
      {"an invalid quota is a barrier",
       {quota("a", "claude", "2026-01-01T10:00:00Z"), quota("b", "claude", "2026-01-01T10:01:00Z", R"(,"x":1)"),
        quota("c", "claude", "2026-01-01T10:02:00Z"), other},
       V{"a", "b", "c", "x"}},
      {"an empty provider is a barrier",
       {quota("a", "claude", "2026-01-01T10:00:00Z"), quota("b", "", "2026-01-01T10:01:00Z"),
        quota("c", "claude", "2026-01-01T10:02:00Z"), other},
       V{"a", "b", "c", "x"}},
      {"ten fraction digits are invalid",
       {capacity("a", "2026-01-01T10:00:00Z"), capacity("b", "2026-01-01T10:01:00.0000000001Z"),
        capacity("c", "2026-01-01T10:02:00Z"), other},
       V{"a", "b", "c", "x"}},
      {"the epoch is invalid",
       {capacity("a", "2026-01-01T10:00:00Z"), capacity("b", "1970-01-01T00:00:00Z"),
        capacity("c", "2026-01-01T10:02:00Z"), other},
       V{"a", "b", "c", "x"}},
      {"reasoning within the run only",
       {env("acc", "run.accepted", "{}", "r1"), reasoning("A"), reasoning("B"), env("end", "run.completed", "{}", "r1"),
        reasoning("C"), other},
       V{"acc", "B", "end", "C", "x"}},
      {"reasoning of a run accepted with another schema version",
       {env("acc", "run.accepted", "{}", "r1", 2), reasoning("A"), reasoning("B"), other},
       V{"acc", "A", "B", "x"}},
  };
  // The case name is printed on failure, since the loop shares one line among the cases.
  for (const auto& c : cases) EXPECT_EQ(ids(Backlog(c.in)), c.want) << c.name;
}

}  // namespace
}  // namespace morvalix::replay::compact::latest
