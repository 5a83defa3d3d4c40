// Verification run records: the "verify.run" command, the runner's
// "verify.result" frame, and the server's stored form of a result, which adds
// the repeat's first attempt, a flaky mark and the session's screenshots.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/contract/payloads.h"
#include "common/contract/run_start.h"

namespace morvalix::contract {

inline constexpr std::uint64_t kMaxVerifyTimeoutS = 10800;
inline constexpr std::uint64_t kDefaultVerifierSlots = 2;
inline constexpr std::uint64_t kMaxVerifierSlots = 4;
inline constexpr std::size_t kOutputTailBytes = 8192;

struct VerifyRun {
  std::string cid;
  std::optional<std::string> project_id;
  std::optional<std::uint64_t> verifier_slots;  // absent: 2
  std::optional<BrowserEnv> browser;
  std::string task_id;
  std::string cwd;
  std::string command;
  std::uint64_t timeout_s = 0;

  std::uint64_t slots() const { return verifier_slots.value_or(kDefaultVerifierSlots); }
  // The receipt check: non-empty ids and command, bounds on time and slots.
  bool valid() const;
  bool operator==(const VerifyRun&) const = default;
};

Result<VerifyRun> read_verify_run(const json::Ordered& v);
// Server form: cid, project_id, verifier_slots (unless 0), browser, kind, task_id, cwd, command, timeout_s.
void write(json::Writer& w, const VerifyRun& v);

enum class VerifyOutcome { passed, failed, timeout, not_found, error };
std::string_view name(VerifyOutcome o);
Result<VerifyOutcome> parse_verify_outcome(std::string_view s);

// The runner's result.
struct VerifyResult {
  std::string task_id;
  VerifyOutcome outcome = VerifyOutcome::error;
  std::optional<std::int32_t> exit_code;
  std::optional<std::uint64_t> duration_ms;
  std::optional<std::string> output_tail;
  bool operator==(const VerifyResult&) const = default;
};

// "verify.result" members after kind; absent members left out, never null.
void write_members(json::Writer& w, const VerifyResult& v);

// The server's form, also its stored format.
struct ServerVerifyResult {
  std::uint64_t tseq = 0;
  std::string outcome_detail;
  std::shared_ptr<const ServerVerifyResult> first_attempt;
  std::vector<AttachmentRef> screenshots;
  std::string kind = "verify.result";
  std::string task_id;
  std::string outcome;
  std::optional<std::int64_t> exit_code;
  std::int64_t duration_ms = 0;
  std::string output_tail;
};
bool operator==(const ServerVerifyResult& a, const ServerVerifyResult& b);

void write(json::Writer& w, const ServerVerifyResult& v);
Result<ServerVerifyResult> read_server_verify_result(const json::Ordered& v);

// What the work engine makes of a received result: output_tail cut to its
// last 8192 bytes (at a character boundary), "passed" or "failed" without an
// exit code, and "passed" with a non-zero one, taken as "error".
ServerVerifyResult accept_verify_result(ServerVerifyResult r);

// The server's own limit on a verification: timeout_s plus this grace, after
// which it takes timeout_result() as the result.
inline constexpr std::chrono::seconds kVerifyServerGrace{10};
std::chrono::seconds server_verify_deadline(std::uint64_t timeout_s);
ServerVerifyResult timeout_result(std::string task_id);

// The end of text in at most max bytes, cut forward to a character boundary.
std::string_view utf8_tail(std::string_view text, std::size_t max);

}  // namespace morvalix::contract
