// The chat with a staff agent: every message starts a run of the agent in its
// one chat thread, and the routines it proposes there become cards that the
// user accepts once.
#include <map>

#include "common/jsonread/parse.h"
#include "server/internal/runs/errors.h"
#include "server/internal/staff/rules.h"
#include "server/internal/staff/service.h"
#include "server/internal/staff/texts/texts.h"

namespace morvalix::staff {

void write_json(json::Writer& w, const ChatTurn& t) {
  w.begin_object().member("thread_id", t.ThreadID).member("run_id", t.RunID).end_object();
}

void write_json(json::Writer& w, const RoutineInput& in) {
  w.begin_object();
  w.member("name", in.Name);
  w.member("instructions", in.Instructions);
  w.key("schedule");
  sst::write_json(w, in.Schedule);
  w.member("missed", in.Missed);
  w.member("enabled", in.Enabled);
  w.end_object();
}

namespace {

void strings(json::Writer& w, std::string_view key, const std::vector<std::string>& list) {
  w.key(key).begin_array();
  for (const auto& s : list) w.string(s);
  w.end_array();
}

}  // namespace

void write_json(json::Writer& w, const RoutineProposal& p) {
  w.begin_object();
  w.key("draft");
  write_json(w, p.Draft);
  w.member("report", p.Report);
  if (!p.Writes.empty()) strings(w, "writes", p.Writes);
  if (!p.Suggested.empty()) strings(w, "suggested", p.Suggested);
  strings(w, "others", p.Others);
  w.end_object();
}

namespace {

// Another message made the agent's thread first: this write is undone.
constexpr Sentinel errLinkedMeanwhile{"staff chat thread linked meanwhile"};

}  // namespace

Result<std::string> Service::chatThread(const Context& ctx, const sst::Agent& agent) {
  auto stored = store().ChatThread(ctx, agent.ID);
  if (!stored) return fail(stored.error());
  if (!stored->empty()) return *stored;
  const std::string id = opts_.NewID();
  // The thread and the agent's link to it are stored together: a thread the
  // agent does not point at would never be used again. Two first messages at
  // once both find no link; the one whose link lands second gives its thread
  // up and takes the stored one, so the agent keeps one conversation.
  auto made = store().Write(ctx, [&](const Context& wctx) -> Result<void> {
    if (auto r = store().CreateThread(wctx, id, agent.Name, std::string(kThreadAccess), agent); !r) return r;
    auto linked = store().LinkChatThread(wctx, agent.ID, id);
    if (!linked) return fail(linked.error());
    if (!*linked) return fail(errLinkedMeanwhile);
    return {};
  });
  if (made) return id;
  if (!made.error().is(errLinkedMeanwhile)) return fail(made.error());
  auto won = store().ChatThread(ctx, agent.ID);
  if (!won) return fail(won.error());
  if (won->empty()) return fail(store::staffstore::ErrNotFound);
  return *won;
}

Result<std::string> Service::ChatThread(const Context& ctx, const std::string& agent_id) {
  auto agent = store().Agent(ctx, agent_id);
  if (!agent) return fail(agent.error());
  return chatThread(ctx, *agent);
}

Result<ChatTurn> Service::Chat(const Context& ctx, const std::string& agent_id, const message::Message& m) {
  if (!message::CheckText(m)) return fail(invalid("a message is 1–20000 characters"));
  auto agent = store().Agent(ctx, agent_id);
  if (!agent) return fail(agent.error());
  if (!m.Provider.empty() && m.Provider != agent->Provider) return fail(message::ErrModelInvalid);
  auto thread = chatThread(ctx, *agent);
  if (!thread) return fail(thread.error());

  sst::Run chat;
  chat.ID = std::string(kChatRun);
  auto req = request(ctx, opts_.Clock->Now(), Job{.Agent = *agent, .Routine = {}}, chat);
  if (!req) return fail(req.error());
  auto overview = texts::chatContext(ctx, store(), agent->ID, local_);
  if (!overview) return fail(overview.error());
  req->Context += *overview;
  // The chat goes on in one session, with no limits: no daily cap, no time
  // limit, no share of the staff runs' capacity.
  req->ThreadID = *thread;
  req->Fresh = false;
  req->Limits.reset();
  req->Instructions = std::string(texts::kChatInstructions);
  req->Text = m.Text;
  req->UserMessages = {m.Text};
  req->Memory = memory(ctx, *agent, agent->Instructions + "\n" + m.Text);
  if (auto r = opts_.Message.Apply(ctx, *req, m); !r) return fail(r.error());

  if (opts_.Runs == nullptr) return fail("staff chat: no run registry");
  auto started = opts_.Runs->StartRole(ctx, *req);
  if (!started) {
    // The thread's one run at a time keeps one chat answer per agent.
    if (started.error().is(runs::ErrCapacity) || started.error().is(runs::ErrThreadBusy)) {
      return fail(Error::join(Error(ErrBusy), started.error()));
    }
    return fail(started.error());
  }
  return ChatTurn{.ThreadID = *thread, .RunID = *started};
}

Result<RoutineProposal> Service::ProposeRoutine(const Context& ctx, std::string_view raw, std::string_view task_id,
                                                const std::string& worker_id) {
  if (task_id != kChatTask || worker_id.empty()) return fail(errNotStaff);
  return PrepareRoutine(ctx, worker_id, raw);
}

Result<RoutineProposal> Service::PrepareRoutine(const Context& ctx, const std::string& agent_id,
                                                std::string_view raw) {
  auto value = jsonread::parse(raw);
  if (!value) return fail(invalid("routine draft: " + value.error().message()));
  auto draft = ReadRoutineDraft(*value);
  if (!draft) return fail(invalid("routine draft: " + draft.error().message()));
  // A proposal is always of a routine that runs; the user switches it off.
  draft->Input.Enabled = true;
  auto routines = checkRoutine(ctx, agent_id, "", draft->Input);
  if (!routines) return fail(routines.error());
  RoutineProposal p{.Draft = std::move(draft->Input),
                    .Writes = std::move(draft->Writes),
                    .Suggested = std::move(draft->Suggested)};
  p.Report = "reports/" + routineFile(p.Draft.Name) + ".md";
  for (const auto& r : *routines) p.Others.push_back(r.Name);
  return p;
}

Result<sst::Routine> Service::AddFromCard(const Context& ctx, const std::string& agent_id,
                                          const std::string& call_id, RoutineInput in) {
  if (!validCardID(call_id)) return fail(invalid("unknown card"));
  // Two presses of one card read the map one after the other, so the second
  // finds the routine the first made.
  std::lock_guard lock(cards_);
  const std::string key = std::string(sst::kRoutineCardsPrefix) + agent_id;
  std::map<std::string, std::string> cards;
  if (auto found = store().LoadSetting(ctx, key, cards); !found) return fail(found.error());
  if (auto it = cards.find(call_id); it != cards.end()) {
    auto made = store().Routine(ctx, it->second);
    if (made) return made;
    if (!made.error().is(sst::ErrNotFound)) return fail(made.error());
  }
  auto created = CreateRoutine(ctx, agent_id, std::move(in));
  if (!created) return fail(created.error());
  cards[call_id] = created->ID;
  if (auto saved = store().SaveSetting(ctx, key, cards); !saved) return fail(saved.error());
  return created;
}

}  // namespace morvalix::staff
