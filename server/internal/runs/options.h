// What the run registry needs from the rest of the server, declared here by
// the registry as small interfaces holding only the operations it calls. The
// composition root adapts the real services (thread store, event bus, runner
// relay, memory, browser, plugins ...) to them. Pointers are not owned and
// must outlive the Service; an absent optional member switches its feature off.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/context/context.h"
#include "common/contract/envelope.h"
#include "common/contract/provider.h"
#include "common/contract/run_start.h"
#include "server/internal/store/plan_note_types.h"
#include "common/error/error.h"
#include "common/time/time.h"
#include "server/internal/runs/records.h"
#include "server/internal/store/carried_types.h"
#include "server/internal/store/thread_types.h"

namespace morvalix::runs {

// Thread and run records (the thread store).
class Store {
 public:
  virtual ~Store() = default;
  struct Claim {
    std::string id;
    bool claimed = false;
  };
  struct Found {
    std::string id;
    bool found = false;
  };
  virtual Result<std::vector<store::Attachment>> Attachments(const Context& ctx, const std::vector<std::string>& ids) = 0;
  // Newest first until `enough` (when set) has had enough; see store::CarriedHistory.
  virtual Result<store::CarriedHistory> CarriedRuns(const Context& ctx, const std::string& thread_id,
                                                    const std::string& provider, const std::string& exclude_run_id,
                                                    bool since_last, const store::CarriedEnough& enough) = 0;
  virtual Result<Claim> ClaimRun(const Context& ctx, const store::Run& run) = 0;
  virtual Result<void> ClearMoveHandover(const Context& ctx, const std::string& thread_id) = 0;
  virtual Result<void> EndRun(const Context& ctx, const std::string& run_id, const std::string& outcome) = 0;
  virtual Result<void> MarkSent(const Context& ctx, const std::vector<std::string>& ids, const std::string& run_id) = 0;
  virtual Result<void> MoveThread(const Context& ctx, const std::string& thread_id, const std::string& project_id,
                                  const std::function<bool(const std::string&)>& folder_missing) = 0;
  virtual Result<std::vector<store::OpenRun>> OpenRuns(const Context& ctx) = 0;
  virtual Result<Found> RunByRequest(const Context& ctx, const std::string& client_request_id) = 0;
  virtual Result<void> SaveRunRuntime(const Context& ctx, const std::string& run_id, const store::RawJSON& raw) = 0;
  virtual Result<void> SaveSession(const Context& ctx, const std::string& thread_id, const std::string& provider,
                                   const std::string& session_id) = 0;
  virtual Result<std::string> Session(const Context& ctx, const std::string& thread_id, const std::string& provider) = 0;
  virtual Result<store::ThreadTarget> Target(const Context& ctx, const std::string& thread_id) = 0;
};

// The event bus.
class Publisher {
 public:
  virtual ~Publisher() = default;
  virtual Result<contract::Envelope> Append(const contract::Envelope& e) = 0;
  // The stored envelope and whether it was newly stored; `applied` runs on
  // the bus's commit path before fan-out.
  virtual Result<std::pair<contract::Envelope, bool>> AppendRunner(
      const contract::Envelope& e, const std::function<Result<void>(const contract::Envelope&)>& applied) = 0;
  // Stores a run's first event in one write transaction with `record` (the
  // run's row and what is recorded with it), which runs first and writes
  // with the context it is given: both are kept, or neither. The stored
  // envelope then reaches subscribers like Append's.
  virtual Result<contract::Envelope> AppendRecorded(const contract::Envelope& e,
                                                    const std::function<Result<void>(const Context&)>& record) = 0;
};

// The runner relay.
class Dispatcher {
 public:
  virtual ~Dispatcher() = default;
  virtual Result<void> Dispatch(const Context& ctx, std::string_view frame_json) = 0;
};

// The provider catalogue.
class Providers {
 public:
  virtual ~Providers() = default;
  virtual std::vector<contract::Provider> List() = 0;
};

class ProviderObserver {
 public:
  virtual ~ProviderObserver() = default;
  virtual void Observe(const std::string& provider, const contract::Envelope& e) = 0;
};

// What a chat or role run asks of the memory builder: the provider session the
// block is for (what that session was shown before need not be repeated), the
// project, the user's text with the earlier runs it pulls in, and the paths of
// its attachments (each stored path, then "./" and the file name).
struct MemoryQuery {
  struct Session {
    std::string thread_id;
    std::string provider;
    std::string session_id;  // empty when the thread has none for the provider
    bool operator==(const Session&) const = default;
  };
  Session session;
  std::string project_id;
  bool draft = false;  // the drafts project, which has no memory of its own
  std::string text;
  std::vector<std::string> history_refs;
  std::vector<std::string> attachment_paths;
  bool operator==(const MemoryQuery&) const = default;
};

// The provider session a run's memory was shown to.
struct MemorySessionKey {
  std::string thread_id;
  std::string provider;
  std::string session_id;
  bool operator==(const MemorySessionKey&) const = default;
};
// What that session was shown: the manifest of the run's memory (the adapter
// takes its citation labels), the run, and the records with when each was shown.
struct MemorySent {
  contract::MemoryManifest manifest;
  std::string run_id;
  std::vector<ShownRecord> records;
  bool operator==(const MemorySent&) const = default;
};

// The memory context builder.
class Memory {
 public:
  virtual ~Memory() = default;
  virtual Result<MemoryContext> Context(const morvalix::Context& ctx, const MemoryQuery& q) = 0;
  virtual Result<void> Sent(const morvalix::Context& ctx, const MemorySessionKey& key, const MemorySent& sent) = 0;
};

// Saved run texts.
class TextStore {
 public:
  virtual ~TextStore() = default;
  virtual Result<store::CarriedRun> RunConversation(const Context& ctx, const std::string& run_id) = 0;
  virtual Result<std::vector<std::string>> RunsWithoutText(const Context& ctx) = 0;
  virtual Result<void> SaveRunText(const Context& ctx, const std::string& run_id, const std::string& user,
                                   const std::string& assistant) = 0;
};

// Offered by a text store that keeps a run's captured texts apart from its
// full answer; the registry asks for it by dynamic_cast on the TextStore.
class CapturedRunSaver {
 public:
  virtual ~CapturedRunSaver() = default;
  virtual Result<void> SaveCapturedRun(const Context& ctx, const std::string& run_id, const store::CapturedRun& run) = 0;
};

// Offered by a text store that can tell whether a chat run asked for a
// memory save and wrote none; asked for by dynamic_cast on the TextStore.
class MemorySaveCheck {
 public:
  virtual ~MemorySaveCheck() = default;
  virtual Result<bool> MissingMemorySave(const Context& ctx, const std::string& run_id) = 0;
};

// Provider sessions of role runs: one per thread, worker and task.
using AgentSessionKey = store::AgentSessionKey;
class RoleSessions {
 public:
  virtual ~RoleSessions() = default;
  virtual Result<std::string> AgentSession(const Context& ctx, const AgentSessionKey& key) = 0;
  virtual Result<void> SaveAgentSession(const Context& ctx, const AgentSessionKey& key, const std::string& session) = 0;
};

// A project worker's active role profile as a role run uses it: the role it
// was made for (a profile of another role is not applied), the prompt sent
// with the run (its version and the text of its sections), and the whole
// profile record as JSON, which the run's claim keeps.
struct RoleProfile {
  std::string role;
  contract::ProfilePrompt prompt;
  std::string json;
};
class ProjectProfiles {
 public:
  virtual ~ProjectProfiles() = default;
  // None when the worker has no active profile.
  virtual Result<std::optional<RoleProfile>> ProjectProfile(const Context& ctx, const std::string& project_id,
                                                            const std::string& worker_id) = 0;
};

class BrowserSessions {
 public:
  virtual ~BrowserSessions() = default;
  virtual std::optional<contract::BrowserEnv> StartSession(const std::string& run_id, const std::string& project_id,
                                                           const std::string& thread_id, const std::string& label) = 0;
  virtual std::vector<contract::AttachmentRef> EndSession(const std::string& run_id, bool failed) = 0;
};

// User MCP servers or user skills switched off per provider.
class UserSelection {
 public:
  virtual ~UserSelection() = default;
  virtual Result<std::vector<std::string>> Disabled(const Context& ctx, const std::string& provider) = 0;
};

class Plugins {
 public:
  virtual ~Plugins() = default;
  virtual std::vector<contract::RunPlugin> ForRun(const Context& ctx, const std::string& project_id,
                                                  const std::string& role) = 0;
};

struct VideoQuery {
  std::string project_id;
  std::string thread_id;
  std::string run_id;
};
class Video {
 public:
  virtual ~Video() = default;
  virtual Result<std::string> RunVideo(const Context& ctx, const VideoQuery& q) = 0;
};

struct BrandIdentity {
  std::string thread_id;
  std::string task_id;
  std::string worker_id;
};
struct Brand {
  bool active = false;
  std::string block;
};
class Marketing {
 public:
  virtual ~Marketing() = default;
  virtual Result<Brand> RunBrand(const Context& ctx, const std::string& project_id, const BrandIdentity& who) = 0;
};

struct Options {
  runs::Video* Video = nullptr;
  runs::Marketing* Marketing = nullptr;
  ProjectProfiles* Profiles = nullptr;
  std::function<void(const contract::Envelope&)> PermissionEvent;
  BrowserSessions* Browser = nullptr;
  UserSelection* UserSkills = nullptr;
  UserSelection* UserMCP = nullptr;
  runs::Plugins* Plugins = nullptr;
  runs::Publisher* Publisher = nullptr;    // required
  runs::Dispatcher* Dispatcher = nullptr;  // required
  runs::Store* Store = nullptr;            // required
  runs::Providers* Providers = nullptr;
  std::function<std::string()> NewID;       // required
  std::function<timefmt::Time()> Now;       // the system clock when unset
  std::filesystem::path DraftsDir;
  runs::Memory* Memory = nullptr;
  TextStore* Texts = nullptr;
  std::function<void(const std::string& thread_id)> AfterRun;
  std::string MCPURL;
  std::function<std::vector<contract::RunPlugin>(const std::string& token, std::vector<contract::RunPlugin>)>
      PluginRelay;
  RoleSessions* Roles = nullptr;
  std::function<void(const RoleEnd&)> RoleEnded;
  std::function<void()> RunReleased;
  std::function<void()> RoleStarted;
};

}  // namespace morvalix::runs
