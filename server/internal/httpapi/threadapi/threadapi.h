// The threads and runs routes of the API:
//   POST /v1/runs                                       start a chat run; 202 {"run_id"}
//   POST /v1/runs/{id}/cancel                           ask the runner to stop it; 202
//   POST /v1/runs/{id}/permissions/{request_id}         answer a permission request; 204
//   GET  /v1/runs/{id}/prompt                           the run's whole prompt {"text"}
//   GET  /v1/runs/{id}/tools/{tool_call_id}/output      a tool call's whole output {"output"}
//   GET  /v1/providers, POST /v1/providers/refresh      {"providers": [...]}
//   GET  /v1/threads, GET|PUT|PATCH /v1/threads/{id}    list, read, create or update, patch
//   PUT  /v1/threads/{id}/queue                         the thread's message queue; 204
//   POST /v1/threads/{id}/archive, .../unarchive        204
//   PUT  /v1/threads/{id}/seen                          {"cursor"}; 204
//   POST /v1/threads/{id}/attachments                   upload (multipart or raw); 201
//   GET  /v1/attachments/{id}                           the stored file
// The thread history and the event stream live in eventsapi.
//
// Handlers run on the HTTP core's handler threads and block there on the
// store, the run registry and the runner relay; this package keeps no state
// of its own. Everything in Deps must outlive the mux's handlers.
#pragma once

#include <concepts>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context/context.h"
#include "common/contract/provider.h"
#include "common/error/error.h"
#include "server/internal/attachments/attachments.h"
#include "server/internal/httpapi/http/http.h"
#include "server/internal/providerstatus/providerstatus.h"
#include "server/internal/runs/records.h"
#include "server/internal/store/db/sqlite/pool.h"
#include "server/internal/store/thread_types.h"

namespace morvalix::httpapi::threadapi {

// An upload body may exceed the largest attachment by this much of
// multipart framing; anything longer is refused before it is parsed.
inline constexpr std::size_t kUploadOverhead = 1 << 20;
inline constexpr std::size_t kMaxUpload = static_cast<std::size_t>(attachments::kPDFLimit) + kUploadOverhead;
// The longest file name an upload may carry: it is shown in lists and named
// in prompts, never used as a path.
inline constexpr std::size_t kMaxFileName = 512;

// What a run start reports (the registry's StartOutcome): a run id and no
// error; a run id and the error it already failed with; or no run id and the
// error that kept it from being recorded.
struct Started {
  std::string RunID;
  Result<void> Err;
};

// The user's answer to a permission request. Values is the compact text of
// a JSON object with at least one member, or nothing.
struct PermissionAnswer {
  std::string Decision;
  std::optional<std::string> Values;
};

// The run registry's operations the routes call (runs::Service, adapted by
// the composition root). Errors carry the registry's sentinels.
struct RunOps {
  std::function<Started(const Context&, const runs::StartRequest&)> Start;
  std::function<Result<void>(const Context&, const std::string& run_id)> Cancel;
  std::function<Result<void>(const Context&, const std::string& run_id, const std::string& request_id,
                             const std::string& decision)>
      Respond;
  std::function<Result<void>(const Context&, const std::string& run_id, const std::string& request_id,
                             const PermissionAnswer&)>
      RespondWithValues;
  // Moves a thread to another project while no run can start on it.
  std::function<Result<void>(const Context&, const std::string& thread_id, const std::string& project_id)> Move;
  // Whether a run (or a move) holds the thread; may be empty: never busy.
  std::function<bool(const std::string& thread_id)> ThreadBusy;
};

// The thread store operations of the thread routes (threadstore::Store).
class Threads {
 public:
  virtual ~Threads() = default;
  virtual Result<store::Thread> Thread(const Context& ctx, const std::string& id) = 0;
  virtual Result<std::vector<store::Thread>> List(const Context& ctx) = 0;
  virtual Result<void> PutThread(const Context& ctx, const store::Thread& t) = 0;
  virtual Result<void> PutQueue(const Context& ctx, const std::string& id, const store::RawJSON& queue) = 0;
  virtual Result<void> RenameThread(const Context& ctx, const std::string& id, const std::string& title) = 0;
  virtual Result<void> SetArchived(const Context& ctx, const std::string& id, bool archived) = 0;
  virtual Result<void> MarkSeen(const Context& ctx, const std::string& id, std::int64_t cursor) = 0;
};

template <class T>
class ThreadsOf final : public Threads {
 public:
  explicit ThreadsOf(T& s) : s_(s) {}
  Result<store::Thread> Thread(const Context& ctx, const std::string& id) override { return s_.Thread(ctx, id); }
  Result<std::vector<store::Thread>> List(const Context& ctx) override { return s_.Threads(ctx); }
  Result<void> PutThread(const Context& ctx, const store::Thread& t) override { return s_.PutThread(ctx, t); }
  Result<void> PutQueue(const Context& ctx, const std::string& id, const store::RawJSON& queue) override {
    return s_.PutQueue(ctx, id, queue);
  }
  Result<void> RenameThread(const Context& ctx, const std::string& id, const std::string& title) override {
    return s_.RenameThread(ctx, id, title);
  }
  Result<void> SetArchived(const Context& ctx, const std::string& id, bool archived) override {
    return s_.SetArchived(ctx, id, archived);
  }
  Result<void> MarkSeen(const Context& ctx, const std::string& id, std::int64_t cursor) override {
    return s_.MarkSeen(ctx, id, cursor);
  }

 private:
  T& s_;
};

// The runner's provider list (providerstatus::Catalog). A lister that also
// tracks provider statuses hands them out, and the answers carry them.
class Providers {
 public:
  virtual ~Providers() = default;
  virtual std::vector<contract::Provider> List() = 0;
  virtual Result<std::vector<contract::Provider>> Refresh(const Context& ctx) = 0;
  virtual const providerstatus::ProviderStatuses* Statuses() const { return nullptr; }
};

template <class T>
class ProvidersOf final : public Providers {
 public:
  explicit ProvidersOf(T& s) : s_(s) {}
  std::vector<contract::Provider> List() override { return s_.Providers(); }
  Result<std::vector<contract::Provider>> Refresh(const Context& ctx) override { return s_.Refresh(ctx); }
  const providerstatus::ProviderStatuses* Statuses() const override {
    if constexpr (std::derived_from<T, providerstatus::ProviderStatuses>) {
      return &s_;
    } else {
      return nullptr;
    }
  }

 private:
  T& s_;
};

// The attachment service (attachments::Service).
class Files {
 public:
  virtual ~Files() = default;
  virtual Result<attachments::AttachmentRef> Upload(const Context& ctx, const attachments::Upload& req) = 0;
  virtual Result<attachments::Attachment> Get(const Context& ctx, const std::string& id) = 0;
};

template <class T>
class FilesOf final : public Files {
 public:
  explicit FilesOf(T& s) : s_(s) {}
  Result<attachments::AttachmentRef> Upload(const Context& ctx, const attachments::Upload& req) override {
    return s_.Upload(ctx, req);
  }
  Result<attachments::Attachment> Get(const Context& ctx, const std::string& id) override { return s_.Get(ctx, id); }

 private:
  T& s_;
};

// The event store's whole-text reads (eventstore::Store); both answer
// ErrNoRows of the database layer when there is nothing to read.
class RunTexts {
 public:
  virtual ~RunTexts() = default;
  virtual Result<std::string> RunPrompt(const Context& ctx, const std::string& run_id) = 0;
  virtual Result<std::string> ToolOutput(const Context& ctx, const std::string& run_id,
                                         const std::string& tool_call_id) = 0;
};

template <class T>
class RunTextsOf final : public RunTexts {
 public:
  explicit RunTextsOf(T& s) : s_(s) {}
  Result<std::string> RunPrompt(const Context& ctx, const std::string& run_id) override {
    return s_.RunPrompt(ctx, run_id);
  }
  Result<std::string> ToolOutput(const Context& ctx, const std::string& run_id,
                                 const std::string& tool_call_id) override {
    return s_.ToolOutput(ctx, run_id, tool_call_id);
  }

 private:
  T& s_;
};

struct Deps {
  RunOps Runs;
  std::shared_ptr<threadapi::Threads> Threads;
  std::shared_ptr<threadapi::Providers> Providers;
  std::shared_ptr<threadapi::Files> Files;
  std::shared_ptr<threadapi::RunTexts> Texts;
};

// Registers every route above on `mux`. A missing dependency (an empty
// RunOps member other than ThreadBusy, or a null pointer) is a wiring fault:
// std::invalid_argument naming it.
void Routes(http::Mux& mux, Deps deps);

// Whether a permission answer may carry this decision: "allow" and "deny",
// and for the server's own requests ("browser:" ids) also "allow_origin".
bool DecisionAllowed(std::string_view request_id, std::string_view decision);

}  // namespace morvalix::httpapi::threadapi
