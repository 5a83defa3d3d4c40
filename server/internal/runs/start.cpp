// The chat run start: one user message in a chat thread becomes a recorded,
// accepted run whose start command is with the runner relay. Everything here
// runs on the caller's task; the registry lock is taken only inside reserve,
// unreserve, finish and publish.
#include <filesystem>

#include "common/contract/commands.h"
#include "common/fs/fs.h"
#include "server/internal/projects/projects.h"
#include "server/internal/runs/service.h"
#include "server/internal/store/errors.h"

namespace morvalix::runs {
namespace {

// Per-thread folders of the drafts project are private to the user.
constexpr mode_t kDraftFolderMode = 0700;
constexpr std::string_view kDraftsProject = "drafts";

// A name that stays inside its parent folder: not empty, not absolute, not
// climbing out through "..", and not the parent itself (".").
bool local_name(const std::string& name) {
  if (name.empty() || name.find('\0') != std::string::npos) return false;
  const std::filesystem::path p(name);
  if (p.is_absolute() || p.has_root_path()) return false;
  const auto norm = p.lexically_normal();
  if (norm.empty() || norm == "." || norm == "./") return false;
  const auto first = *norm.begin();
  return first != "..";
}

// "runner unavailable: <cause>", testable as either.
Error runner_unavailable(const Error& cause) {
  return cause.with_message(std::string(ErrRunnerUnavailable.text) + ": " + cause.message())
      .also(ErrRunnerUnavailable);
}

std::string failure_payload(std::string_view code) { return EncodeFailure(Failure{std::string(code), ""}); }

// Undoes the recording of a run whose client request another start recorded first.
constexpr Sentinel ErrAlreadyRecorded{"run already recorded"};

// The command as the relay sends it and the "run.accepted" payload as stored.
Result<std::pair<std::string, std::string>> encode_start(const contract::RunStart& cmd,
                                                         const contract::RunAccepted& accepted) {
  auto command = contract::encode_command(std::make_unique<contract::RunStart>(cmd));
  if (!command) return fail(command.error().wrap("encode run start"));
  json::Writer w;
  contract::write(w, accepted, contract::Side::server);
  return std::pair{std::move(*command), w.take()};
}

}  // namespace

StartOutcome Service::Start(const Context& ctx, const StartRequest& req) {
  auto target = this->target(ctx, req.ThreadID, store::kThreadChat);
  if (!target) return {"", fail(target.error())};

  // One client request id names at most one run, however long ago it ran.
  auto earlier = opts_.Store->RunByRequest(ctx, req.ClientRequestID);
  if (!earlier) return {"", fail(earlier.error())};
  if (earlier->found) return {earlier->id, {}};

  auto files = attachments(ctx, req);
  if (!files) return {"", fail(files.error())};
  auto mem = memory(ctx, req, *target, *files);
  if (!mem) return {"", fail(mem.error())};
  auto selections = userSelections(ctx, req.Provider);
  if (!selections) return {"", fail(selections.error())};

  auto reserved = reserve(req, *target, nullptr);
  if (!reserved) return {"", fail(reserved.error())};
  const std::shared_ptr<Run> r = *reserved;

  // Everything the command needs is read before the run is recorded; the
  // row, the attachments it takes, its runtime record and its acceptance
  // then commit together, so a run on record always has its "run.accepted"
  // and a failure before that leaves no trace.
  const prepared p{r, req, *target, std::move(*files), std::move(*mem), std::move(selections->mcp),
                   std::move(selections->skills)};
  auto assembled = prepare(ctx, p);
  auto encoded = assembled ? encode_start(assembled->cmd, assembled->accepted)
                           : Result<std::pair<std::string, std::string>>(fail(assembled.error()));
  if (!encoded) {
    abandon(r);
    return {"", fail(encoded.error())};
  }
  const auto& [command, accepted] = *encoded;

  store::Run row;
  row.id = r->id;
  row.thread_id = req.ThreadID;
  row.client_request_id = req.ClientRequestID;
  row.provider = req.Provider;
  std::optional<std::string> earlier_run;
  auto recorded = accept(r, accepted, [&](const Context& wctx) -> Result<void> {
    auto claim = opts_.Store->ClaimRun(wctx, row);
    if (!claim) return fail(claim.error());
    if (!claim->claimed) {
      // The same request raced in on another thread and recorded its run first.
      earlier_run = claim->id;
      return fail(ErrAlreadyRecorded);
    }
    if (auto sent = markSent(wctx, p); !sent) return sent;
    return saveRuntime(wctx, r);
  });
  if (!recorded) {
    abandon(r);
    if (earlier_run) return {*earlier_run, {}};
    return {"", fail(recorded.error())};
  }
  if (auto sent = opts_.Dispatcher->Dispatch(ctx, command); !sent) {
    finish(r, "run.failed", failure_payload(kRunnerUnavailable));
    return {r->id, fail(runner_unavailable(sent.error()))};
  }
  return {r->id, {}};
}

Result<store::ThreadTarget> Service::target(const Context& ctx, const std::string& thread_id, std::string_view kind) {
  auto t = opts_.Store->Target(ctx, thread_id);
  if (!t) return fail(t.error());
  if (t->thread_kind != kind) return fail(store::ErrThreadKind);
  if (t->archived) return fail(ErrThreadArchived);
  if (t->kind == kDraftsProject) {
    // Staff threads of the drafts project work in the project's own folder.
    if (t->staff) return t;
    return draftTarget(std::move(*t), thread_id);
  }
  if (projects::Missing(t->path)) return fail(ErrProjectMissing);
  return t;
}

Result<store::ThreadTarget> Service::draftTarget(store::ThreadTarget t, const std::string& thread_id) {
  // Without a drafts folder the thread's folder would land wherever the
  // server happens to run.
  if (opts_.DraftsDir.empty() || !local_name(thread_id)) return fail(ErrProjectMissing);
  const auto dir = opts_.DraftsDir / thread_id;
  t.path = dir.string();
  // A drafts chat runs without an access mode: the runner's default applies.
  t.access.clear();
  if (auto made = fs::mkdir_all(dir, kDraftFolderMode); !made) {
    const Error& cause = made.error();
    return fail(
        cause.with_message(std::string(ErrProjectMissing.text) + ": " + cause.message()).also(ErrProjectMissing));
  }
  return t;
}

Result<Service::Selections> Service::userSelections(const Context& ctx, const std::string& provider) {
  Selections out;
  if (opts_.UserMCP) {
    auto mcp = opts_.UserMCP->Disabled(ctx, provider);
    if (!mcp) return fail(mcp.error());
    out.mcp = std::move(*mcp);
  }
  if (opts_.UserSkills) {
    auto skills = opts_.UserSkills->Disabled(ctx, provider);
    if (!skills) return fail(skills.error());
    out.skills = std::move(*skills);
  }
  return out;
}

}  // namespace morvalix::runs
