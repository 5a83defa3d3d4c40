/*
 * Converts verification commands and results to and from JSON and applies the rules for limits and
 * outcomes. The readers check shape and types only; a command's bounds are checked by valid(), and
 * a received result is normalised by accept_verify_result, so callers need that second step after
 * reading. The server's result keeps its outcome as free text and may hold an earlier attempt of
 * the same type, which makes its reader, writer and comparison recursive.
 */
#include "common/contract/verify.h"

#include <array>

#include "common/contract/wire.h"

namespace morvalix::contract {

namespace {
// The order must match VerifyOutcome: name() indexes this table with the enumerator and
// parse_verify_outcome casts the index back.
constexpr std::array<std::string_view, 5> kOutcomes = {"passed", "failed", "timeout", "not_found", "error"};

Result<BrowserEnv> read_browser_env(const json::Ordered& v) {
  jsonread::ObjectReader r(v, "browser", jsonread::Unknown::ignore);
  BrowserEnv b;
  b.cdp = r.req<std::string>("cdp");
  b.token = r.req<std::string>("token");
  // Problems with the fields are reported here and not at each read, so the record must not be
  // used before this check.
  if (auto d = r.finish(); !d) return fail(d.error());
  return b;
}
}  // namespace

std::string_view name(VerifyOutcome o) { return kOutcomes[static_cast<std::size_t>(o)]; }

Result<VerifyOutcome> parse_verify_outcome(std::string_view s) {
  for (std::size_t i = 0; i < kOutcomes.size(); ++i) {
    if (kOutcomes[i] == s) return static_cast<VerifyOutcome>(i);
  }
  return fail(Error("unknown outcome " + wire::quoted(s)).also(jsonread::ErrRecord));
}

// Accepts a timeout from 1 to 10800 seconds and 1 to 4 slots. An absent slot count passes as 2,
// but an explicit 0 fails, because slots() replaces only a missing value.
bool VerifyRun::valid() const {
  return !task_id.empty() && !cwd.empty() && !command.empty() && timeout_s >= 1 && timeout_s <= kMaxVerifyTimeoutS &&
         slots() >= 1 && slots() <= kMaxVerifierSlots;
}

Result<VerifyRun> read_verify_run(const json::Ordered& v) {
  jsonread::ObjectReader r(v, "verify.run", jsonread::Unknown::ignore);
  VerifyRun c;
  c.project_id = r.opt<std::string>("project_id");
  // The default is stored in the record, so a command read without this member is written back
  // with an explicit 2. cid is not read at all.
  c.verifier_slots = r.get_or<std::uint64_t>("verifier_slots", kDefaultVerifierSlots);
  c.browser = r.record("browser", read_browser_env);
  c.task_id = r.req<std::string>("task_id");
  c.cwd = r.req<std::string>("cwd");
  c.command = r.req<std::string>("command");
  c.timeout_s = r.req<std::uint64_t>("timeout_s");
  if (auto d = r.finish(); !d) return fail(d.error());
  return c;
}

void write(json::Writer& w, const VerifyRun& v) {
  w.begin_object();
  if (!v.cid.empty()) w.member("cid", v.cid);
  if (v.project_id && !v.project_id->empty()) w.member("project_id", *v.project_id);
  // Zero is left out just like an absent value, and read_verify_run then takes the default of 2.
  if (v.verifier_slots && *v.verifier_slots != 0) w.key("verifier_slots").unsigned_integer(*v.verifier_slots);
  if (v.browser) w.key("browser").begin_object().member("cdp", v.browser->cdp).member("token", v.browser->token).end_object();
  w.member("kind", "verify.run").member("task_id", v.task_id).member("cwd", v.cwd).member("command", v.command);
  w.key("timeout_s").unsigned_integer(v.timeout_s);
  w.end_object();
}

void write_members(json::Writer& w, const VerifyResult& v) {
  w.member("task_id", v.task_id).member("outcome", name(v.outcome));
  if (v.exit_code) w.member("exit_code", *v.exit_code);
  if (v.duration_ms) w.key("duration_ms").unsigned_integer(*v.duration_ms);
  wire::opt_member(w, "output_tail", v.output_tail);
}

// Written by hand because a defaulted comparison would compare the first_attempt pointers. Two
// results are equal when both lack an attempt or when their attempts are equal in content, at each
// depth. A new field has to be added here too.
bool operator==(const ServerVerifyResult& a, const ServerVerifyResult& b) {
  const bool first_same = (!a.first_attempt && !b.first_attempt) ||
                          (a.first_attempt && b.first_attempt && *a.first_attempt == *b.first_attempt);
  return first_same && a.tseq == b.tseq && a.outcome_detail == b.outcome_detail && a.screenshots == b.screenshots &&
         a.kind == b.kind && a.task_id == b.task_id && a.outcome == b.outcome && a.exit_code == b.exit_code &&
         a.duration_ms == b.duration_ms && a.output_tail == b.output_tail;
}

void write(json::Writer& w, const ServerVerifyResult& v) {
  w.begin_object();
  if (v.tseq != 0) w.key("tseq").unsigned_integer(v.tseq);
  if (!v.outcome_detail.empty()) w.member("outcome_detail", v.outcome_detail);
  if (v.first_attempt) write(w.key("first_attempt"), *v.first_attempt);
  if (!v.screenshots.empty()) {
    w.key("screenshots").begin_array();
    for (const auto& s : v.screenshots) write(w, s);
    w.end_array();
  }
  if (!v.kind.empty()) w.member("kind", v.kind);
  if (!v.task_id.empty()) w.member("task_id", v.task_id);
  // Unlike its neighbours, outcome is written even when empty.
  w.member("outcome", v.outcome);
  // A present exit code is kept even when 0: a "passed" without one reads as an error.
  if (v.exit_code) w.member("exit_code", *v.exit_code);
  if (v.duration_ms != 0) w.member("duration_ms", v.duration_ms);
  if (!v.output_tail.empty()) w.member("output_tail", v.output_tail);
  w.end_object();
}

Result<ServerVerifyResult> read_server_verify_result(const json::Ordered& v) {
  jsonread::ObjectReader r(v, "verify result", jsonread::Unknown::ignore);
  ServerVerifyResult out;
  out.tseq = r.get_or<std::uint64_t>("tseq", 0, jsonread::Null::absent);
  out.outcome_detail = r.get_or<std::string>("outcome_detail", "", jsonread::Null::absent);
  // The nested attempt goes through this same function, so it gets the same checks and defaults,
  // and is then held as shared and immutable.
  if (auto f = r.record("first_attempt", read_server_verify_result)) {
    out.first_attempt = std::make_shared<const ServerVerifyResult>(std::move(*f));
  }
  if (auto s = r.records("screenshots", read_attachment_ref, jsonread::Null::absent)) out.screenshots = std::move(*s);
  out.kind = r.get_or<std::string>("kind", "", jsonread::Null::absent);
  out.task_id = r.get_or<std::string>("task_id", "", jsonread::Null::absent);
  out.outcome = r.get_or<std::string>("outcome", "", jsonread::Null::absent);
  // Kept optional so that a missing code differs from 0; accept_verify_result turns a "passed"
  // without a code into an error.
  out.exit_code = r.opt<std::int64_t>("exit_code");
  out.duration_ms = r.get_or<std::int64_t>("duration_ms", 0, jsonread::Null::absent);
  out.output_tail = r.get_or<std::string>("output_tail", "", jsonread::Null::absent);
  if (auto d = r.finish(); !d) return fail(d.error());
  return out;
}

std::string_view utf8_tail(std::string_view text, std::size_t max) {
  if (text.size() <= max) return text;
  // For the 5 bytes a, C3, A9, b, c and a max of 3, start is 2, which is the continuation byte A9.
  // The loop moves it to 3 and the tail is "bc", shorter than max but never longer.
  std::size_t start = text.size() - max;
  // Step over continuation bytes so the tail starts on a character.
  while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
  return text.substr(start);
}

std::chrono::seconds server_verify_deadline(std::uint64_t timeout_s) {
  // The clamp comes before the signed cast, so a huge timeout_s cannot turn negative. 600 gives
  // 610 seconds, and anything above 10800 gives 10810.
  return std::chrono::seconds(static_cast<std::int64_t>(std::min<std::uint64_t>(timeout_s, kMaxVerifyTimeoutS))) +
         kVerifyServerGrace;
}

// The exit code stays empty because there is none to report; accept_verify_result leaves a
// "timeout" like this unchanged.
ServerVerifyResult timeout_result(std::string task_id) {
  ServerVerifyResult r;
  r.task_id = std::move(task_id);
  r.outcome = "timeout";
  return r;
}

ServerVerifyResult accept_verify_result(ServerVerifyResult r) {
  if (r.output_tail.size() > kOutputTailBytes) r.output_tail = std::string(utf8_tail(r.output_tail, kOutputTailBytes));
  if ((r.outcome == "passed" || r.outcome == "failed") && !r.exit_code) r.outcome = "error";
  // Only "passed" is held against the code's value; a "failed" with any code, even 0, stays
  // "failed". A result the line above has already made an "error" no longer matches.
  if (r.outcome == "passed" && r.exit_code && *r.exit_code != 0) r.outcome = "error";
  return r;
}

}  // namespace morvalix::contract
