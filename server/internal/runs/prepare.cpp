// What a run is given before the runner sees it: its attachments, its memory
// block, the handover of earlier runs, the MCP and plugin endpoints, the
// brand and video context of marketing projects and the browser session,
// written into the run-start command and the "run.accepted" payload. None of
// this holds the registry lock except `marketing`, which sets the run's flag.
#include <algorithm>

#include "server/internal/attachments/attachments.h"
#include "server/internal/memory/errors.h"
#include "server/internal/runs/service.h"
#include "server/internal/runs/transcript/transcript.h"
#include "server/internal/store/staff_context.h"
#include "common/text/text.h"

namespace morvalix::runs {
namespace {

constexpr std::string_view kChatBrowserLabel = "Chat tests";
constexpr std::string_view kBuilderWorker = "builder:";

attachments::Attachment to_loaded(const store::Attachment& a) {
  return {a.id, a.name, a.mime, a.size, a.kind, a.thread_id, a.path, a.sent};
}
store::Attachment to_store(const attachments::Attachment& a) {
  return {a.id, a.name, a.mime, a.size, a.kind, a.thread_id, a.path, a.sent};
}
contract::AttachmentRef reference(const store::Attachment& a) { return {a.id, a.name, a.mime, a.size, a.kind}; }

// The attachments package reads through the registry's own store.
class StoreReader final : public attachments::Reader {
 public:
  explicit StoreReader(Store& store) : store_(store) {}
  Result<std::vector<attachments::Attachment>> Attachments(const Context& ctx,
                                                           const std::vector<std::string>& ids) override {
    auto got = store_.Attachments(ctx, ids);
    if (!got) return fail(got.error());
    std::vector<attachments::Attachment> out;
    out.reserve(got->size());
    for (const auto& a : *got) out.push_back(to_loaded(a));
    return out;
  }

 private:
  Store& store_;
};

// Appends a block to the memory text, a blank line between, both ends trimmed.
void append_block(contract::RunStart& cmd, std::string_view block) {
  std::string joined = cmd.memory.value_or("");
  joined += "\n\n";
  joined += block;
  cmd.memory = std::string(text::trim_space(joined));
}

std::optional<contract::HandoverReason> handover_reason(const store::ThreadTarget& t) {
  return t.move_handover ? contract::HandoverReason::moved_to_project : contract::HandoverReason::provider_changed;
}

}  // namespace

// ---- gathered before the reservation ----

Result<std::vector<store::Attachment>> Service::attachments(const Context& ctx, const StartRequest& req) {
  StoreReader reader(*opts_.Store);
  auto loaded = attachments::Load(ctx, reader, req.ThreadID, req.AttachmentIDs);
  if (!loaded) return fail(loaded.error());
  // A provider the runner has not reported takes no kind at all.
  const auto kinds = attachmentKinds(req.Provider);
  std::vector<store::Attachment> out;
  out.reserve(loaded->size());
  for (const auto& a : *loaded) {
    if (std::find(kinds.begin(), kinds.end(), a.kind) == kinds.end()) return fail(ErrAttachmentUnsupported);
    out.push_back(to_store(a));
  }
  return out;
}

std::vector<std::string> Service::attachmentKinds(const std::string& provider) const {
  for (auto& p : Providers()) {
    if (p.id == provider) return std::move(p.capabilities.attachments);
  }
  return {};
}

Result<MemoryContext> Service::memory(const Context& ctx, const StartRequest& req, const store::ThreadTarget& target,
                                      const std::vector<store::Attachment>& files) {
  if (!opts_.Memory) {
    // Nothing can vouch for the pulled-in runs, so they are refused, not dropped.
    if (!req.HistoryRefs.empty()) return fail(memory::ErrHistoryInvalid);
    return MemoryContext{};
  }
  auto session = opts_.Store->Session(ctx, req.ThreadID, req.Provider);
  if (!session) return fail(session.error());
  MemoryQuery q;
  q.session = {req.ThreadID, req.Provider, std::move(*session)};
  q.project_id = target.project_id;
  q.draft = target.kind == "drafts";
  q.text = req.Text;
  q.history_refs = req.HistoryRefs;
  for (const auto& f : files) {
    q.attachment_paths.push_back(f.path);
    q.attachment_paths.push_back("./" + f.name);
  }
  return opts_.Memory->Context(ctx, q);
}

// ---- the chat run's command ----

Result<Service::Assembled> Service::prepare(const Context& ctx, const prepared& p) {
  const Run& r = *p.run;
  Assembled out;
  auto& cmd = out.cmd;
  auto& acc = out.accepted;
  cmd.run_id = r.id;
  cmd.thread_id = p.req.ThreadID;
  cmd.project_id = p.target.project_id;
  cmd.provider = p.req.Provider;
  if (!p.req.Model.empty()) cmd.model = p.req.Model;
  if (!p.req.Effort.empty()) cmd.effort = p.req.Effort;
  cmd.text = p.req.Text;
  if (!p.target.path.empty()) cmd.cwd = p.target.path;
  if (!p.target.access.empty()) {
    // An access mode the runner cannot read must not quietly become its default.
    auto access = contract::parse_access(p.target.access);
    if (!access) return fail(access.error().wrap("thread access"));
    cmd.access = *access;
  }
  cmd.user_mcp_disabled = p.userMCP;
  cmd.user_skills_disabled = p.userSkills;
  acc.user_skills_disabled = p.userSkills;
  acc.user_mcp_disabled = p.userMCP;
  acc.text = p.req.Text;
  acc.provider = p.req.Provider;
  if (!p.req.Model.empty()) acc.model = p.req.Model;
  if (!p.req.Effort.empty()) acc.effort = p.req.Effort;

  auto session = opts_.Store->Session(ctx, p.req.ThreadID, p.req.Provider);
  if (!session) return fail(session.error());
  if (!session->empty()) cmd.provider_session_id = *session;

  // A long thread is read from its newest run back only as far as the
  // handover reaches.
  transcript::Handover handover;
  auto carried = opts_.Store->CarriedRuns(ctx, p.req.ThreadID, p.req.Provider, r.id, !session->empty(),
                                          [&](const store::CarriedRun& run) { return handover.Older(run); });
  if (!carried) return fail(carried.error());
  if (auto h = handover.Text(std::move(carried->providers), handover_reason(p.target))) {
    cmd.context = std::move(h->text);
    acc.handover = std::move(h->handover);
  }

  if (!p.files.empty()) acc.attachments.emplace();
  for (const auto& f : p.files) {
    auto kind = contract::parse_attachment_kind(f.kind);
    if (!kind) return fail(kind.error().wrap("attachment " + f.id));
    cmd.attachments.push_back({f.path, f.name, f.mime, *kind});
    acc.attachments->push_back(reference(f));
  }

  if (!p.memory.text.empty()) cmd.memory = p.memory.text;
  // A later turn that shows nothing new still tells which labels the agent
  // may cite from earlier turns.
  if (!p.memory.text.empty() || !p.memory.manifest.labels.empty()) acc.memory = p.memory.manifest;

  if (auto services = chatServices(ctx, p.run, cmd); !services) return fail(services.error());
  return out;
}

Result<void> Service::markSent(const Context& ctx, const prepared& p) {
  if (!p.files.empty()) {
    // The loaded ids: the request's, without repeats.
    std::vector<std::string> ids;
    ids.reserve(p.files.size());
    for (const auto& f : p.files) ids.push_back(f.id);
    if (auto r = opts_.Store->MarkSent(ctx, ids, p.run->id); !r) return r;
  }
  if (p.target.move_handover) {
    if (auto r = opts_.Store->ClearMoveHandover(ctx, p.req.ThreadID); !r) return r;
  }
  // The end of the run reports to memory what this run was shown.
  std::lock_guard lock(mu_);
  p.run->memory = p.memory;
  return {};
}

Result<void> Service::chatServices(const Context& ctx, const std::shared_ptr<Run>& r, contract::RunStart& cmd) {
  if (!opts_.MCPURL.empty()) cmd.mcp = contract::McpAccess{opts_.MCPURL, r->token};
  if (opts_.Plugins) {
    auto plugins = opts_.Plugins->ForRun(ctx, r->projectID, "");
    if (opts_.PluginRelay) plugins = opts_.PluginRelay(r->token, std::move(plugins));
    cmd.plugins = std::move(plugins);
  }
  if (auto m = marketing(ctx, r, cmd); !m) return m;
  if (opts_.Browser) {
    cmd.browser = opts_.Browser->StartSession(r->id, r->projectID, r->threadID, std::string(kChatBrowserLabel));
  }
  return {};
}

Result<void> Service::marketing(const Context& ctx, const std::shared_ptr<Run>& r, contract::RunStart& cmd) {
  if (!opts_.Marketing) return {};
  auto brand = opts_.Marketing->RunBrand(ctx, r->projectID, BrandIdentity{r->threadID, r->taskID, r->workerID});
  if (!brand) return fail(brand.error());
  {
    // The run's scope tells the MCP tools whether marketing tools apply.
    std::lock_guard lock(mu_);
    r->marketing = brand->active;
  }
  if (!brand->active) return {};
  if (!brand->block.empty()) append_block(cmd, brand->block);
  if (opts_.Video) {
    auto video = opts_.Video->RunVideo(ctx, VideoQuery{r->projectID, r->threadID, r->id});
    if (!video) return fail(video.error());
    if (!video->empty()) append_block(cmd, *video);
  }
  return {};
}

// ---- pieces of the role run's command ----

Result<std::vector<store::Attachment>> Service::roleAttachments(const Context& ctx, const RoleStart& req) {
  if (!req.AttachmentIDs.empty()) {
    StartRequest as_chat;
    as_chat.ThreadID = req.ThreadID;
    as_chat.Provider = req.Provider;
    as_chat.AttachmentIDs = req.AttachmentIDs;
    return attachments(ctx, as_chat);
  }
  // Files handed over by reference were checked when they first reached a
  // run; only their existence is checked again.
  std::vector<std::string> ids;
  ids.reserve(req.Attachments.size());
  for (const auto& a : req.Attachments) ids.push_back(a.id);
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  if (ids.empty()) return std::vector<store::Attachment>{};
  auto got = opts_.Store->Attachments(ctx, ids);
  if (!got) return fail(got.error());
  if (got->size() != ids.size()) return fail(ErrAttachmentInvalid);
  return std::move(*got);
}

void Service::attachRole(const std::vector<store::Attachment>& files, contract::RunStart& cmd,
                         contract::RunAccepted& accepted) {
  if (files.empty()) return;
  contract::MemoryManifest manifest = accepted.memory.value_or(contract::MemoryManifest{});

  // Only kinds the wire can name are handed over as files; any other is
  // named in the text with its path, which the agent can still open.
  std::vector<std::string> kinds;
  for (auto& k : attachmentKinds(cmd.provider)) {
    if (contract::parse_attachment_kind(k)) kinds.push_back(std::move(k));
  }
  std::vector<attachments::Attachment> records;
  records.reserve(files.size());
  for (const auto& f : files) records.push_back(to_loaded(f));
  std::vector<attachments::RunAttachment> handed;
  const auto deliveries = attachments::Apply(records, kinds, cmd.text, handed);
  for (const auto& h : handed) {
    cmd.attachments.push_back({h.path, h.name, h.mime, *contract::parse_attachment_kind(h.kind)});
  }

  manifest.attachments.clear();
  for (const auto& d : deliveries) {
    manifest.attachments.push_back({d.id, d.name, d.mime, d.size, d.kind, d.delivery, d.path});
  }
  if (!accepted.attachments) accepted.attachments.emplace();
  for (const auto& d : deliveries) {
    if (d.delivery == attachments::kDeliveryAttached) {
      accepted.attachments->push_back({d.id, d.name, d.mime, d.size, d.kind});
    }
  }
  if (accepted.attachments->empty()) accepted.attachments.reset();
  accepted.text = cmd.text;
  accepted.memory = std::move(manifest);
}

Result<void> Service::roleHistory(const Context& ctx, const std::vector<store::Attachment>& files, RoleStart& req,
                                  const store::ThreadTarget& target) {
  if (req.HistoryRefs.empty()) return {};
  // A staff agent reads only the history it may see; the agent builder reads all.
  Context scoped = ctx;
  if (target.staff && !req.WorkerID.starts_with(kBuilderWorker)) scoped = store::WithStaffAgent(ctx, req.WorkerID);
  StartRequest as_chat;
  as_chat.ThreadID = req.ThreadID;
  as_chat.Provider = req.Provider;
  as_chat.Text = req.Text;
  as_chat.HistoryRefs = req.HistoryRefs;
  auto mem = memory(scoped, as_chat, target, files);
  if (!mem) return fail(mem.error());
  req.Memory = std::move(*mem);
  return {};
}

}  // namespace morvalix::runs
