/*
 * Lets the agent of a plain project chat read its project's team and plans and act on them once
 * the user agrees. A call enters at handle, which checks the scope, decodes the arguments and
 * looks the action up in a fixed table; the operation found gives a plain value or an error, and
 * handle turns either into the tool's answer. Writes keep one order: check the services and the
 * input, load what the card shows, ask for approval, and only then call the writer. The row
 * builders at the end work from the stored records alone and ask no service.
 */
#include "server/internal/mcp/teamtools/teamtools.h"

#include <functional>
#include <map>
#include <set>

#include "common/jsonread/reader.h"
#include "common/text/text.h"
#include "common/time/time.h"
#include "server/internal/mcp/chatops/chatops.h"
#include "server/internal/store/errors.h"

namespace morvalix::mcp::teamtools {

namespace {

using Value = json::Value;

struct input {
  std::string action;
  std::string plan_id;
  std::string brief;
  std::string title;
  std::string text;
  static void read(jsonread::ObjectReader& r, input& out) {
    if (auto v = r.opt<std::string>("action")) out.action = *v;
    if (auto v = r.opt<std::string>("plan_id")) out.plan_id = *v;
    if (auto v = r.opt<std::string>("brief")) out.brief = *v;
    if (auto v = r.opt<std::string>("title")) out.title = *v;
    if (auto v = r.opt<std::string>("text")) out.text = *v;
  }
};

using Operation = std::function<morvalix::Result<Value>(const Context&, const tool::Call&, const input&)>;

// A typed record as the generic value the tool's results are made of.
template <class T>
Value generic(const T& v) {
  json::Writer w;
  write_json(w, v);
  return chatops::detail::generic(w.str());
}

// The plan document (or brief) as a value; null when it does not parse.
Value document(const std::string& text) {
  if (text.empty()) return nullptr;
  // With exceptions turned off, parse marks bad text as discarded instead of throwing. Turning
  // that into null lets the callers treat a missing document and a broken one alike.
  auto v = Value::parse(text, nullptr, false);
  return v.is_discarded() ? Value(nullptr) : v;
}

// A value that is not an object, a missing key and a member of another type give an empty string,
// so a malformed task costs a blank field and not the whole answer.
std::string text_member(const Value& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

// The chat's project id, once the project is known to be the chat's own.
morvalix::Result<std::string> projectID(const Context& ctx, const tool::Call& call) {
  auto p = chatops::Project(ctx, call);
  if (!p) return fail(p.error());
  return p->id;
}

// The plan the action names, only when it belongs to the chat's project: a
// chat never sees or touches another project's plans.
morvalix::Result<store::Plan> plan(const Context& ctx, const tool::Call& call, const std::string& id) {
  if (!call.TeamReader) return fail(Error(ErrUnavailable));
  if (id.empty()) return fail(Error(tool::ErrInvalid));
  auto p = call.TeamReader->Plan(ctx, id);
  if (!p) return fail(p.error());
  // A foreign plan gets the same error as an unknown id, so the answer does not reveal that it
  // exists. message, cancel and merge load their plan through here before they build a card, so
  // the user is not asked about such a plan.
  if (p->project_id != call.Scope.ProjectID) return fail(Error(store::ErrPlanNotFound));
  return p;
}

Value planRow(const store::Plan& p) {
  return Value{{"plan_id", p.id},
               {"summary", summary(p)},
               {"thread_id", p.thread_id},
               {"status", p.status},
               {"merge", mergeState(p)}};
}

// ---- actions ----

morvalix::Result<Value> roster(const Context& ctx, const tool::Call& call, const input&) {
  if (!call.TeamRoster) return fail(Error(ErrUnavailable));
  auto project = projectID(ctx, call);
  if (!project) return fail(project.error());
  auto team = call.TeamRoster->ProjectTeam(ctx, *project);
  if (!team) return fail(team.error());
  return Value{{"project_id", *project}, {"roster", workers(team->team)}};
}

// Builds both lists in one pass over two queries, open plans before finished ones. A failed query
// or thread lookup fails the whole action; the lists are not returned shortened.
morvalix::Result<Value> list(const Context& ctx, const tool::Call& call, const input&) {
  if (!call.TeamReader) return fail(Error(ErrUnavailable));
  const std::string& project = call.Scope.ProjectID;
  store::PlanQuery open;
  open.open = true;
  auto opened = call.TeamReader->BulkPlans(ctx, open);
  if (!opened) return fail(opened.error());
  store::PlanQuery finished;
  finished.before = timefmt::now();
  finished.limit = kFinishedPage;
  finished.project_id = project;
  auto done = call.TeamReader->BulkPlans(ctx, finished);
  if (!done) return fail(done.error());

  Value thread_plans = Value::array(), project_plans = Value::array();
  std::set<std::string> seen;
  // The thread of each plan is read once per plan: a project holds one agent
  // thread per plan, so nothing is gained by remembering them.
  for (const auto* page : {&*opened, &*done}) {
    for (const auto& p : page->plans) {
      // The open query names no project, so the filter has to be here. A plan can be on both
      // pages, for instance a verified one that is not merged yet; insert then reports false the
      // second time and the row is skipped.
      if (p.project_id != project || !seen.insert(p.id).second) continue;
      Value row = planRow(p);
      project_plans.push_back(row);
      auto target = call.TeamReader->Target(ctx, p.thread_id);
      if (!target) return fail(target.error());
      // A plan is this chat's when it runs in the chat's own thread, or when its thread names the
      // chat as its source. For chat c1, a plan in thread agent-1 with source c1 counts, while one
      // with source c2 stays in project_plans only.
      if (p.thread_id == call.Scope.ThreadID || target->source_thread_id.value_or("") == call.Scope.ThreadID) {
        thread_plans.push_back(std::move(row));
      }
    }
  }
  // Only the finished page's cursor is passed on. truncated can be true while next is null,
  // because the open query can be cut short too.
  Value next = nullptr;
  if (done->next_before) next = timefmt::rfc3339_nano(*done->next_before);
  return Value{{"thread_plans", std::move(thread_plans)},
               {"project_plans", std::move(project_plans)},
               {"truncated", opened->truncated || done->next_before.has_value()},
               {"next_before", std::move(next)}};
}

morvalix::Result<Value> get(const Context& ctx, const tool::Call& call, const input& in) {
  auto p = plan(ctx, call, in.plan_id);
  if (!p) return fail(p.error());
  return Value{{"plan_id", p->id},
               {"summary", summary(*p)},
               {"status", p->status},
               {"tasks", tasks(*p)},
               {"merge", mergeState(*p)},
               {"error", p->error ? Value(*p->error) : Value(nullptr)}};
}

// The value is handed on just as the writer gave it; a member such as a token is dropped later, on
// the way to the answer.
morvalix::Result<Value> capacity(const Context& ctx, const tool::Call& call, const input&) {
  if (!call.TeamWriter) return fail(Error(ErrUnavailable));
  return call.TeamWriter->Capacity(ctx);
}

morvalix::Result<Value> send(const Context& ctx, const tool::Call& call, const input& in) {
  if (!call.TeamWriter || !call.TeamRoster) return fail(Error(ErrUnavailable));
  // Only the trimmed length is judged, and the brief itself goes on untouched: 8000 letters with
  // two spaces at each end are 8004 characters and still pass.
  if (!validText(in.brief)) return fail(Error(tool::ErrInvalid));
  auto project = projectID(ctx, call);
  if (!project) return fail(project.error());
  // The team is read before the card, which lists its workers. A project without a team thus ends
  // in an error and the user is not asked.
  auto team = call.TeamRoster->ProjectTeam(ctx, *project);
  if (!team) return fail(team.error());
  Value card{{"kind", "team.send"}, {"brief", in.brief}, {"title", in.title}, {"roster", workers(team->team)}};
  if (auto ok = chatops::Approve(ctx, call, "team", card); !ok) return fail(ok.error());
  auto sent = call.TeamWriter->SendToAgent(ctx, call.Scope.ThreadID, in.brief, in.title);
  std::optional<Error> err;
  if (!sent) err = sent.error();
  // The outcome is recorded either way: the new plan's id after a success, an empty reference
  // together with the error after a failure.
  if (auto rec = chatops::Record(ctx, call, "team", sent ? sent->id : "", err); !rec) return fail(rec.error());
  return Value{{"plan_id", sent->id}};
}

morvalix::Result<Value> message(const Context& ctx, const tool::Call& call, const input& in) {
  if (!call.TeamWriter) return fail(Error(ErrUnavailable));
  if (!validText(in.text)) return fail(Error(tool::ErrInvalid));
  auto p = plan(ctx, call, in.plan_id);
  if (!p) return fail(p.error());
  Value card{{"kind", "team.message"}, {"plan_id", p->id}, {"text", in.text}, {"to", "lead"}};
  if (auto ok = chatops::Approve(ctx, call, "team", card); !ok) return fail(ok.error());
  auto m = call.TeamWriter->Message(ctx, p->id, "lead", in.text);
  if (!m) return fail(m.error());
  return Value{{"message_id", m->id}, {"plan_id", p->id}};
}

morvalix::Result<Value> cancel(const Context& ctx, const tool::Call& call, const input& in) {
  if (!call.TeamWriter) return fail(Error(ErrUnavailable));
  auto p = plan(ctx, call, in.plan_id);
  if (!p) return fail(p.error());
  Value card{{"kind", "team.cancel"}, {"plan_id", p->id}, {"status", p->status}};
  if (auto ok = chatops::Approve(ctx, call, "team", card); !ok) return fail(ok.error());
  auto after = call.TeamWriter->Cancel(ctx, p->id);
  if (!after) return fail(after.error());
  return Value{{"plan_id", p->id}, {"status", after->status}};
}

morvalix::Result<Value> merge(const Context& ctx, const tool::Call& call, const input& in) {
  if (!call.TeamWriter) return fail(Error(ErrUnavailable));
  auto p = plan(ctx, call, in.plan_id);
  if (!p) return fail(p.error());
  // The card shows the check as it stands, passed or not: the merge itself
  // decides whether the plan can go in.
  auto check = call.TeamWriter->MergeCheck(ctx, p->id);
  // This catches a check that could not be made. A check that was made and says no is a value and
  // goes on to the card.
  if (!check) return fail(check.error());
  Value card{{"kind", "team.merge"}, {"plan_id", p->id}, {"merge_check", *check}};
  if (auto ok = chatops::Approve(ctx, call, "team", card); !ok) return fail(ok.error());
  auto merged = call.TeamWriter->Merge(ctx, p->id);
  if (!merged) return fail(merged.error());
  return Value{{"plan_id", p->id}, {"merge", mergeState(merged->plan)}, {"cleanup", merged->cleanup}};
}

// The keys are the action names of the schema's enum, and two differ from their functions: plans
// runs list and plan runs get. A new action has to be added here, in kSchema and in kDescription.
const std::map<std::string, Operation, std::less<>>& operations() {
  static const std::map<std::string, Operation, std::less<>> table = {
      {"roster", roster}, {"plans", list},   {"plan", get},     {"capacity", capacity},
      {"send", send},     {"message", message}, {"cancel", cancel}, {"merge", merge},
  };
  return table;
}

morvalix::Result<tool::Result> handle(const Context& ctx, const tool::Call& call, std::string_view raw) {
  // The scope is tested before the arguments are read, so a chat of the wrong kind gets
  // action_denied even for malformed input.
  if (!tool::ProjectChat(call.Scope)) return chatops::Result(Error(runs::ErrActionDenied));
  auto in = chatops::Decode<input>(raw);
  if (!in) return chatops::Result(in.error());
  auto op = operations().find(in->action);
  if (op == operations().end()) return chatops::Result(Error(tool::ErrInvalid));
  auto out = op->second(ctx, call, *in);
  if (!out) return chatops::Result(out.error());
  return chatops::Result(*out);
}

// Only action is required, since the other members depend on it and the operations check those
// themselves. The two limits of 8000 repeat kMaxText and have to follow it.
constexpr std::string_view kSchema =
    R"({"type":"object","additionalProperties":false,"required":["action"],"properties":{)"
    R"("action":{"type":"string","enum":["roster","plans","plan","capacity","send","message","cancel","merge"]},)"
    R"("plan_id":{"type":"string","minLength":1},)"
    R"("title":{"type":"string"},)"
    R"("brief":{"type":"string","minLength":1,"maxLength":8000},)"
    R"("text":{"type":"string","minLength":1,"maxLength":8000}}})";

constexpr std::string_view kDescription =
    "See and steer this project's agent team. Reads answer at once: roster (the team's workers), plans (the plans "
    "of this chat and of the project), plan (requires plan_id; its tasks, status and merge state) and capacity. "
    "Writes always wait for the user's approval card, in every access mode; if the answer is action_denied, do not "
    "retry. send requires brief (1 to 8000 characters) and takes an optional title; it uses the same send-to-team "
    "flow as the app and returns plan_id. message requires plan_id and text (1 to 8000 characters) and goes to the "
    "Lead. cancel and merge require plan_id; merge shows the current merge check on its approval card, and the "
    "existing service decides whether the plan can merge.";

}  // namespace

bool validText(std::string_view text) {
  const std::string_view trimmed = text::trim_space(text);
  return !trimmed.empty() && tool::Chars(trimmed) <= kMaxText;
}

json::Value workers(const store::Team& team) {
  Value out = Value::array();
  for (const auto& w : team.workers) {
    out.push_back(Value{{"id", w.id}, {"name", w.name}, {"role", w.role}, {"provider", w.provider},
                        {"specialty", w.specialty}});
  }
  return out;
}

json::Value mergeState(const store::Plan& p) {
  if (!p.work) return nullptr;
  return Value{{"merge", p.work->merge ? generic(*p.work->merge) : Value(nullptr)},
               {"merged", p.work->merged ? generic(*p.work->merged) : Value(nullptr)},
               {"dirty_checkout", p.work->dirty_checkout}};
}

json::Value tasks(const store::Plan& p) {
  // The index points into p.tasks, so it holds only while p does. With a repeated task_id, emplace
  // keeps the first.
  std::map<std::string, const store::AgentTask*> stored;
  if (p.tasks) {
    for (const auto& t : *p.tasks) stored.emplace(t.task_id, &t);
  }
  // A task without a stored state has the same members with empty values, and its commits are
  // null; a stored task without commits shows an empty array instead.
  auto state = [](Value& row, const store::AgentTask* t) {
    row["status"] = t ? t->status : "";
    row["worker_id"] = t ? t->worker_id : "";
    row["round"] = t ? t->round : 0;
    row["commits"] = t ? Value(t->commits) : Value(nullptr);
  };
  Value out = Value::array();
  std::set<std::string> named;
  const Value doc = document(p.plan);
  // operator[] on a constant object needs an existing key, so contains has to be asked first.
  if (doc.is_object() && doc.contains("tasks") && doc["tasks"].is_array()) {
    for (const auto& t : doc["tasks"]) {
      const std::string id = text_member(t, "id");
      // Remembers what the document names, so the second loop adds only the rest. With T1 and T2
      // in the document and T2 and T9 stored, the rows are T1, T2, T9, and T9 has no title, goal
      // or assignee.
      named.insert(id);
      Value row{{"task_id", id}, {"title", text_member(t, "title")}, {"goal", text_member(t, "goal")},
                {"assignee", text_member(t, "assignee")},
                {"depends_on", t.is_object() && t.contains("depends_on") ? t["depends_on"] : Value(nullptr)}};
      auto it = stored.find(id);
      state(row, it == stored.end() ? nullptr : it->second);
      out.push_back(std::move(row));
    }
  }
  if (p.tasks) {
    for (const auto& t : *p.tasks) {
      if (named.contains(t.task_id)) continue;
      Value row{{"task_id", t.task_id}};
      state(row, &t);
      out.push_back(std::move(row));
    }
  }
  return out;
}

std::string summary(const store::Plan& p) {
  // A document that is missing, broken or without a text summary counts as empty here and lets the
  // next source have its turn. If none has text, the result is an empty string.
  if (auto s = text_member(document(p.plan), "summary"); !s.empty()) return s;
  if (p.request && !p.request->empty()) return *p.request;
  const Value brief = document(p.brief);
  return brief.is_object() && brief.contains("goal") ? text_member(brief["goal"], "text") : "";
}

const tool::Definition& Definition() {
  static const tool::Definition d = tool::Define("team", std::string(kDescription), kSchema, handle);
  return d;
}

}  // namespace morvalix::mcp::teamtools
