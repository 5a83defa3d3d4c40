// The requests and reports of runs: a chat run's StartRequest, a role run's
// RoleStart with its capacity Limits, the RoleEnd report and the Failure
// payload of a failed or interrupted run. Plain values.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/contract/payloads.h"
#include "common/contract/run_start.h"
#include "common/json/json.h"
#include "common/time/time.h"
#include "server/internal/runs/roles/roles.h"
#include "server/internal/store/team_types.h"

namespace morvalix::runs {

struct StartRequest {
  std::string ClientRequestID;
  std::string ThreadID;
  std::string Provider;
  std::string Model;
  std::string Effort;
  std::string Text;
  std::vector<std::string> AttachmentIDs;
  std::vector<std::string> HistoryRefs;
};

// The memory block a run was sent: the records shown (with when), the text
// and its manifest.
struct ShownRecord {
  std::string id;
  timefmt::Time shown_at;
  bool operator==(const ShownRecord&) const = default;
};
struct MemoryContext {
  std::vector<ShownRecord> records;
  std::string text;
  contract::MemoryManifest manifest;
  bool operator==(const MemoryContext&) const = default;
};

struct Limits {
  std::int64_t Developers = 0;
  std::int64_t Total = 0;
  bool operator==(const Limits&) const = default;
};

struct RoleStart {
  // Made once, in records.cpp: compiled in every object that copies or
  // destroys one, the compiler's own versions for all these members cost
  // each of those objects seconds under the sanitizers. Every member has
  // its default in place, so a value-initialised one stays zeroed.
  RoleStart();
  RoleStart(const RoleStart&);
  RoleStart(RoleStart&&) noexcept;
  RoleStart& operator=(const RoleStart&);
  RoleStart& operator=(RoleStart&&) noexcept;
  ~RoleStart();

  bool LocalFilesOnly = false;
  std::optional<contract::ProfilePrompt> ProjectProfile;
  std::string UserInstructions;
  bool CaptureSummary = false;
  std::vector<std::string> UserMessages;
  std::map<std::string, std::string> Env;
  std::optional<store::Worker> Worker;
  std::vector<std::string> WriteScope;
  std::string ThreadID;
  std::string PlanID;
  std::string WorkerID;
  std::string Role;
  std::string Instructions;
  std::string Provider;
  std::string Model;
  std::string Effort;
  std::string Cwd;
  std::string Access;
  std::string TaskID;
  std::optional<runs::Limits> Limits;
  roles::Selection Plugins;
  bool Fresh = false;
  std::string Text;
  std::vector<contract::AttachmentRef> Attachments;
  std::vector<std::string> AttachmentIDs;
  std::vector<std::string> HistoryRefs;
  std::string Context;
  MemoryContext Memory;
};

struct Failure {
  std::string Code;
  std::string Detail;
  // The code alone, or "code: detail".
  std::string String() const { return Detail.empty() ? Code : Code + ": " + Detail; }
  bool operator==(const Failure&) const = default;
};
// {"code":...,"detail":...}, detail left out when empty.
std::string EncodeFailure(const Failure& f);

struct RoleEnd {
  std::string RunID;
  std::string PlanID;
  std::string ThreadID;
  std::string Outcome;  // the terminal event type
  std::string Text;
  bool Started = false;
  runs::Failure Failure;
  RoleStart Request;
};

// Failure codes the registry writes itself.
inline constexpr std::string_view kRunnerUnavailable = "runner_unavailable";
inline constexpr std::string_view kStoreUnavailable = "store_unavailable";
inline constexpr std::string_view kRunnerDisconnected = "runner_disconnected";
inline constexpr std::string_view kWorkStalled = "work_stalled";
inline constexpr std::string_view kServerRestarted = "server_restarted";

}  // namespace morvalix::runs
