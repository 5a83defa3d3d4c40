// A plan's beginning: the record with its frozen team, the conversation sent
// to the runner's brief task, the result that task sends back, and the
// user's edit of the brief.
#include <algorithm>
#include <cctype>

#include "common/contract/commands.h"
#include "common/log/log.h"
#include "common/text/text.h"
#include "server/internal/plans/internal.h"
#include "server/internal/plans/leadtext/leadtext.h"
#include "server/internal/plans/service.h"
#include "server/internal/runs/errors.h"
#include "server/internal/store/errors.h"
#include "server/internal/store/projectstore/store.h"
#include "server/internal/store/teamcheck/teamcheck.h"

namespace morvalix::plans {

namespace {

constexpr std::string_view kTemplatePrefix = "template:";
// The clean-ups after a refused creation outlive a request that went away.
constexpr auto kCleanupTimeout = std::chrono::seconds(20);

// The attachment loader reads through the plan service's store.
class AttachmentReader final : public attachments::Reader {
 public:
  // Keeps only a reference to the store; AttachmentRefs builds one on its stack for a single load.
  explicit AttachmentReader(Store& s) : s_(s) {}
  Result<std::vector<attachments::Attachment>> Attachments(const Context& ctx,
                                                          const std::vector<std::string>& ids) override {
    return s_.Attachments(ctx, ids);
  }

 private:
  Store& s_;
};

// The characters go through unsigned char because std::tolower is undefined for negative values,
// which a plain char may hold for bytes above 127.
std::string lower(std::string s) {
  std::ranges::transform(s, s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The runner's brief error becomes the plan's code only when it is a code
// ([a-z][a-z0-9_]*, at most 64 characters); prose from a failing provider
// would otherwise reach clients as a code.
constexpr std::size_t kMaxBriefCode = 64;
constexpr std::size_t kLoggedBriefError = 300;

// For example "rate_limited" passes, while "Rate limited", "9x", an empty string and a text of 65
// characters do not.
bool briefCode(std::string_view s) {
  if (s.empty() || s.size() > kMaxBriefCode || s[0] < 'a' || s[0] > 'z') return false;
  return std::ranges::all_of(s, [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

}  // namespace

// Without ids the loader is not called at all. The thread id is the one the attachments are looked
// up under, which need not be the plan's own thread.
Result<std::vector<contract::AttachmentRef>> Service::AttachmentRefs(const Context& ctx, const std::string& thread_id,
                                                                     const std::vector<std::string>& ids) {
  std::vector<contract::AttachmentRef> out;
  if (ids.empty()) return out;
  AttachmentReader reader(*opts_.Store);
  auto records = attachments::Load(ctx, reader, thread_id, ids);
  if (!records) return fail(records.error());
  for (const auto& r : *records) out.push_back(contract::AttachmentRef{r.id, r.name, r.mime, r.size, r.kind});
  return out;
}

// An empty choice or "project" takes the project's own team, and "template:abc" takes the template
// with id "abc". A bare "template:" has no id left after the prefix and is refused like any
// unknown choice. Both sources then pass the same checks.
Result<store::TeamSnapshot> Service::teamSnapshot(const Context& ctx, const std::string& project_id,
                                                  const std::string& choice) {
  store::TeamSnapshot s;
  if (choice.empty() || choice == "project") {
    auto got = opts_.Store->TeamSnapshot(ctx, project_id);
    if (!got) return fail(got.error());
    s = std::move(*got);
  } else if (choice.starts_with(kTemplatePrefix) && choice.size() > kTemplatePrefix.size()) {
    auto t = opts_.Store->TeamTemplate(ctx, choice.substr(kTemplatePrefix.size()));
    if (!t) return fail(t.error());
    s.source = "template";
    s.source_name = t->name;
    s.project_id = project_id;
    s.source_template_id = t->id;
    s.source_version = t->current_version;
    s.team = t->team;
  } else {
    return fail(ErrInvalid);
  }
  if (s.team.settings.experiment_optional_roles && !opts_.Dev) return fail(ErrInvalid);
  if (auto reason = store::teamcheck::ValidateV2(s.team, {}, opts_.Dev); !reason.empty()) {
    return fail(team_invalid(std::move(reason)));
  }
  // The hash is taken last and over the team alone, so it does not depend on whether the team came
  // from the project or from a template.
  s.hash = store::projectstore::TeamHash(s.team);
  return s;
}

// The request is trimmed before it is measured, and the limit counts code points rather than
// bytes. It joins the chat as the last user message, so a request alone is enough for a brief;
// only an empty chat together with a blank request is refused.
Result<Service::Transcript> Service::requestTranscript(const Context& ctx, const std::string& source,
                                                       const std::string& request) {
  auto messages = opts_.Runs->ChatTranscript(ctx, source);
  if (!messages) return fail(messages.error());
  Transcript out{std::move(*messages), std::string(text::trim_space(request))};
  if (code_points(out.request) > kMaxRequest) return fail(ErrInvalid);
  if (!out.request.empty()) {
    // The id "request" is collected by brief() with the chat's message ids, so it is among the ids
    // that ApplyBrief checks the finished brief against.
    out.messages.push_back(contract::TranscriptMessage{"request", contract::Speaker::user, out.request});
  }
  if (out.messages.empty()) return fail(ErrThreadEmpty);
  return out;
}

// Collects what the plan needs, then leaves the storing and sending to brief(), which takes mu_
// itself. Each refusal up to that call leaves no plan row behind.
Result<store::Plan> Service::Create(const Context& ctx, const std::string& thread_id, const CreateRequest& req) {
  // Checks first, without the lock: nothing is stored before brief().
  auto t = opts_.Store->Target(ctx, thread_id);
  if (!t) return fail(t.error());
  if (t->thread_kind != store::kThreadAgent) return fail(store::ErrThreadKind);
  if (t->archived) return fail(runs::ErrThreadArchived);
  if (t->kind != "folder") return fail(store::ErrProjectLocked);
  auto snap = teamSnapshot(ctx, t->project_id, req.Team);
  if (!snap) return fail(snap.error());
  auto leader = lead(*snap);
  if (!leader) return fail(store::ErrTeamNotFound);
  // An agent thread opened from a chat carries that chat's conversation.
  const std::string source =
      t->source_thread_id && !t->source_thread_id->empty() ? *t->source_thread_id : thread_id;
  auto transcript = requestTranscript(ctx, source, req.Request);
  if (!transcript) return fail(transcript.error());
  // SendToAgent names the chat as the attachment thread, because the files were given there while
  // the plan belongs to the new agent thread.
  auto refs = AttachmentRefs(ctx, req.attachmentThread.empty() ? thread_id : req.attachmentThread, req.Attachments);
  if (!refs) return fail(refs.error());

  store::Plan p;
  // The id is also the command's task_id and the key in briefing_, which ApplyBrief finds only by
  // an exact match.
  p.id = lower(opts_.NewID());
  p.thread_id = thread_id;
  p.project_id = t->project_id;
  p.status = "briefing";
  // Pipeline 2 makes startLeadLimited use the V9 instructions and add the project's gate and setup
  // commands to the lead's context.
  p.pipeline = 2;
  p.team_snapshot = store::to_json(*snap);
  p.request_attachments = std::move(*refs);
  if (!transcript->request.empty()) p.request = transcript->request;
  return brief(ctx, p, transcript->messages, *leader);
}

// Stores the plan, registers its message ids in briefing_, then sends the command, all under mu_.
// ApplyBrief takes the same lock, so a result arriving during the send waits until this method is
// done. When encoding or sending fails, both the entry and the row are removed again.
Result<store::Plan> Service::brief(const Context& ctx, store::Plan& p,
                                   const std::vector<contract::TranscriptMessage>& transcript,
                                   const store::Worker& leader) {
  std::lock_guard lock(mu_);
  if (auto c = opts_.Store->CreatePlan(ctx, p); !c) return fail(c.error());
  std::set<std::string> ids;
  for (const auto& m : transcript) ids.insert(m.message_id);
  // Awaited before the command goes out, so a quick result finds it.
  briefing_[p.id] = std::move(ids);

  contract::AgentBrief cmd;
  cmd.task_id = p.id;
  cmd.provider = leader.provider;
  if (!leader.model.empty()) cmd.model = leader.model;
  cmd.transcript = transcript;
  auto frame = contract::encode_command(cmd);
  // An encoding failure is turned into a failed send, so both cases run through the one undo path
  // below.
  Result<void> sent = frame ? opts_.Runner->Dispatch(ctx, *frame) : Result<void>(fail(frame.error()));
  if (!sent) {
    briefing_.erase(p.id);
    // A failed delete is only logged, because the caller needs to hear why the send failed.
    if (auto d = opts_.Store->DeletePlan(Context::Background().with_timeout(kCleanupTimeout), p.id); !d) {
      log::error("drop unsent plan", {{"plan", p.id}, {"err", d.error()}});
    }
    return fail(sent.error()
                    .also(runs::ErrRunnerUnavailable)
                    .with_message(std::string(runs::ErrRunnerUnavailable.text) + ": " + sent.error().message()));
  }
  // Read back from the store, so the published update and the reply are built from the stored row
  // instead of the local copy.
  auto stored = opts_.Store->Plan(ctx, p.id);
  if (!stored) return fail(stored.error());
  contract::PlanUpdated u;
  u.plan_id = stored->id;
  u.status = "briefing";
  u.revision = 0;
  publish(*stored, u);
  return stored;
}

// Opens an agent thread that points back to the chat and creates the plan on it. Create follows
// source_thread_id to read the chat's conversation. If either step fails, the new thread is
// dropped, so a refused send leaves no empty thread.
Result<Sent> Service::SendToAgent(const Context& ctx, const std::string& chat_id, const SendRequest& req) {
  auto t = opts_.Store->Target(ctx, chat_id);
  if (!t) return fail(t.error());
  if (t->thread_kind != store::kThreadChat) return fail(store::ErrThreadKind);
  if (t->archived) return fail(runs::ErrThreadArchived);
  store::Thread draft;
  draft.id = opts_.NewID();
  draft.source_thread_id = chat_id;
  draft.title = std::string(text::trim_space(req.Title));
  // Returns the error it was given even when the clean-up fails; the clean-up's own error goes to
  // the log.
  auto drop = [&](const Error& err) -> Result<Sent> {
    if (auto d = opts_.Store->DeleteEmptyAgentThread(Context::Background().with_timeout(kCleanupTimeout), draft.id);
        !d) {
      log::error("drop unsent agent thread", {{"thread", draft.id}, {"err", d.error()}});
    }
    return fail(err);
  };
  auto thread = opts_.Store->CreateAgentThread(ctx, draft);
  if (!thread) return drop(thread.error());
  CreateRequest create{req.Request, req.Team, req.Attachments, chat_id};
  auto plan = Create(ctx, thread->id, create);
  if (!plan) return drop(plan.error());
  return Sent{std::move(*thread), std::move(*plan)};
}

// The entry is erased only after the status was stored. If the write fails, the result is still
// awaited and the same result can be applied when it comes again.
Result<void> Service::settleBrief(const Context& ctx, store::Plan& p, std::string_view status, std::string_view code) {
  if (auto s = set(ctx, p, status, code); !s) return fail(s.error());
  briefing_.erase(p.id);
  return {};
}

// Every accepted result ends in settleBrief: with a usable brief the plan becomes brief_ready,
// otherwise it fails with the runner's own code, "brief_failed" or "brief_invalid".
Result<void> Service::ApplyBrief(const contract::ServerAgentBriefResult& result) {
  std::lock_guard lock(mu_);
  auto awaited = briefing_.find(result.task_id);
  // A result nobody waits for (settled, cancelled, or from before a restart)
  // is acknowledged and changes nothing.
  if (awaited == briefing_.end()) return {};
  const Context ctx = Context::Background();
  store::Plan p;
  if (auto l = load(ctx, result.task_id, {"briefing"}, p); !l) return fail(l.error());
  if (!result.error.empty()) {
    // An error such as "rate_limited" is stored as it stands. "Connection refused" is no code, so
    // it is logged in shortened form and the plan gets "brief_failed".
    if (briefCode(result.error)) return settleBrief(ctx, p, store::kPlanFailed, result.error);
    log::warn("brief error", {{"plan", p.id},
                              {"err", result.error.substr(0, text::rune_offset(result.error, kLoggedBriefError))}});
    return settleBrief(ctx, p, store::kPlanFailed, "brief_failed");
  }
  // The message ids are read through the iterator here, before settleBrief erases the entry and
  // makes the iterator invalid.
  auto checked = leadtext::SourcedBrief(result.brief, awaited->second);
  if (!checked.ok) return settleBrief(ctx, p, store::kPlanFailed, "brief_invalid");
  json::Writer w;
  contract::write(w, checked.brief);
  p.brief = w.take();
  return settleBrief(ctx, p, "brief_ready", "");
}

// The caller gets no answer, so a failure to load or store is dropped here; the entry in briefing_
// then remains.
void Service::ReceiveBrief(const contract::ServerAgentBriefResult& result) { (void)ApplyBrief(result); }

// Works only while the plan is brief_ready. What gets stored is the checked brief written out
// anew, not the user's raw text, so explore() later decodes the same form that ApplyBrief stores.
Result<store::Plan> Service::EditBrief(const Context& ctx, const std::string& plan_id, std::string_view raw) {
  std::lock_guard lock(mu_);
  store::Plan p;
  if (auto l = load(ctx, plan_id, {"brief_ready"}, p); !l) return fail(l.error());
  auto checked = leadtext::EditedBrief(raw);
  if (!checked.ok) return fail(ErrInvalid);
  json::Writer w;
  contract::write(w, checked.brief);
  p.brief = w.take();
  if (auto s = opts_.Store->SavePlan(ctx, p, std::nullopt); !s) return fail(s.error());
  return opts_.Store->Plan(ctx, plan_id);
}

}  // namespace morvalix::plans
