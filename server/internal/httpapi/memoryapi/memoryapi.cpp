/*
 * Serves the HTTP endpoints for memories and what surrounds them: links, recalls, citations,
 * history search, plan notes, suggestions and capture jobs. Routes adds one group of handlers per
 * dependency that is set. A handler checks its parameters or body, calls its store, and writes the
 * result or the store's error as JSON. Input that fails a check is answered with 400
 * "invalid_request" before the store is called. Some endpoints parse the query strictly and refuse
 * a malformed one, while others read single values leniently, so the helper a handler uses decides
 * what a client may send.
 */
#include "server/internal/httpapi/memoryapi/memoryapi.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include "common/contract/envelope.h"
#include "common/json/json.h"
#include "common/text/text.h"
#include "server/internal/httpapi/reply/members.h"
#include "server/internal/httpapi/reply/reply.h"
#include "server/internal/store/errors.h"

namespace morvalix::httpapi::memoryapi {

namespace {

// Create and patch both check against these two lists, so a new kind or status must be added here
// before a client can set it. The match is exact: "Rule" is refused.
constexpr std::string_view kKinds[] = {"rule", "decision", "fact", "preference", "procedure"};
constexpr std::string_view kStatuses[] = {"proposed", "auto", "verified", "superseded", "archived"};

bool one_of(std::string_view v, std::span<const std::string_view> set) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

// Hands the request's stop on to the store call, so a store that watches its context can give up
// together with the request.
Context request_context(const http::Request& r) { return Context().with_stop(r.stop); }

void invalid(http::ResponseWriter& w) { reply::Code(w, 400, "invalid_request"); }

// Not empty, valid UTF-8 and at most kMaxTextChars characters.
bool valid_text(std::string_view s) { return !s.empty() && text::valid_utf8(s) && text::rune_count(s) <= kMaxTextChars; }

// The whole string must be one decimal integer. from_chars takes no leading "+" or blank and
// reports overflow through ec, and the end check refuses "12x". In that last case out already
// holds 12, so a caller must not use out after false.
bool parse_int(std::string_view s, std::int64_t& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// The values of one parameter in a strictly parsed query.
struct Query {
  http::QueryPairs pairs;
  // Returns repeats too, which lets a caller refuse a parameter that was given twice.
  std::vector<std::string> all(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : pairs) {
      if (k == name) out.push_back(v);
    }
    return out;
  }
  // Later repeats are ignored: "offset=1&offset=2" reads as 1. An absent parameter gives nullopt,
  // an empty one gives "".
  std::optional<std::string> first(std::string_view name) const {
    for (const auto& [k, v] : pairs) {
      if (k == name) return v;
    }
    return std::nullopt;
  }
};

// The result is nullopt when any part of the query is malformed, even a parameter the handler does
// not use.
std::optional<Query> strict_query(const http::Request& r) {
  auto pairs = http::parse_query(r.raw_query);
  if (!pairs) return std::nullopt;
  return Query{std::move(*pairs)};
}

// An integer parameter: absent gives the default; given twice, not a decimal
// integer or outside 1..max is refused.
std::optional<std::int64_t> query_bound(const Query& q, std::string_view name, std::int64_t def, std::int64_t max) {
  auto values = q.all(name);
  if (values.empty()) return def;
  std::int64_t n = 0;
  // With a default of 50 and a maximum of 200, no "limit" gives 50, while "limit=", "limit=0",
  // "limit=201" and "limit=5&limit=5" are all refused. The size test comes first, and parse_int
  // must run before n is compared.
  if (values.size() > 1 || !parse_int(values[0], n) || n < 1 || n > max) return std::nullopt;
  return n;
}

// The array sits inside an object, and an empty list still gives {"memories":[]}, so clients find
// the key either way.
void write_memories(http::ResponseWriter& w, const std::vector<store::Memory>& list) {
  json::Writer jw;
  jw.begin_object().key("memories").begin_array();
  for (const auto& m : list) store::write_json(jw, m);
  jw.end_array().end_object();
  reply::JSONText(w, 200, jw.str());
}

void historyRoutes(http::Mux& mux, const std::shared_ptr<HistoryStore>& history) {
  // The shared pointer is captured by copy because the parameter is a reference and the handler
  // runs long after this function has returned. The other groups do the same.
  mux.handle("GET /v1/history/search", [history](http::ResponseWriter& w, http::Request& r) {
    const std::string project = r.query("project_id");
    if (project.empty()) return invalid(w);
    // The search text may be empty after trimming and is passed on as it is; project_id is the one
    // required parameter.
    const std::string q(text::trim_space(r.query("q")));
    const Context ctx = request_context(r);
    // Nothing but the exact value "true" includes teams. "1" or "TRUE" runs the plain search
    // without an error.
    auto hits = r.query("include_teams") == "true" ? history->SearchHistoryIncludingTeams(ctx, project, q)
                                                   : history->SearchHistory(ctx, project, q);
    if (!hits) return reply::StoreError(w, hits.error());
    json::Writer jw;
    jw.begin_object().key("results").begin_array();
    for (const auto& hit : *hits) store::write_json(jw, hit);
    jw.end_array().end_object();
    reply::JSONText(w, 200, jw.str());
  });
}

void planNoteRoutes(http::Mux& mux, const std::shared_ptr<PlanNoteStore>& notes) {
  mux.handle("GET /v1/projects/{id}/plan-notes", [notes](http::ResponseWriter& w, http::Request& r) {
    auto q = strict_query(r);
    if (!q) return invalid(w);
    auto merged = q->all("merged");
    if (merged.size() > 1) return invalid(w);
    // An absent "merged" and an empty one both reach the store as "". The text is passed on
    // unconverted, so the store has to tell the four accepted values apart.
    const std::string value = merged.empty() ? std::string() : std::string(merged[0]);
    if (value != "" && value != "all" && value != "true" && value != "false") return invalid(w);
    auto list = notes->ListPlanNotes(request_context(r), r.path_value("id"), value);
    if (!list) return reply::StoreError(w, list.error());
    json::Writer jw;
    jw.begin_object().key("notes").begin_array();
    for (const auto& n : *list) store::write_json(jw, n);
    jw.end_array().end_object();
    reply::JSONText(w, 200, jw.str());
  });
}

void recallRoutes(http::Mux& mux, const std::shared_ptr<RecallStore>& recalls) {
  mux.handle("GET /v1/projects/{id}/memory-recalls", [recalls](http::ResponseWriter& w, http::Request& r) {
    auto q = strict_query(r);
    if (!q) return invalid(w);
    store::memoryrecalls::Filter f;
    f.Project = r.path_value("id");
    auto limit = query_bound(*q, "limit", store::memoryrecalls::kDefaultLimit, store::memoryrecalls::kMaxLimit);
    if (!limit) return invalid(w);
    f.Limit = *limit;
    auto after = q->all("after");
    if (after.size() > 1) return invalid(w);
    // Without "after" the filter keeps its initial value. Strict parsing turns "+" into a blank,
    // so a zone such as "+02:00" has to arrive as "%2B02:00".
    if (after.size() == 1) {
      auto t = timefmt::parse_rfc3339(after[0]);
      if (!t) return invalid(w);
      f.After = *t;
    }
    auto page = recalls->MemoryRecalls(request_context(r), f);
    if (!page) return reply::StoreError(w, page.error());
    reply::JSON(w, 200, *page);
  });
}

void activityRoutes(http::Mux& mux, const std::shared_ptr<ActivityStore>& activity) {
  // The run comes from the path and no query is read, so a malformed query is not refused here,
  // unlike in the activity list below.
  mux.handle("GET /v1/runs/{id}/memory", [activity](http::ResponseWriter& w, http::Request& r) {
    auto cites = activity->CitationDetails(request_context(r), r.path_value("id"));
    if (!cites) return reply::StoreError(w, cites.error());
    json::Writer jw;
    jw.begin_object().key("citations").begin_array();
    for (const auto& c : *cites) store::memoryactivity::write_json(jw, c);
    jw.end_array().end_object();
    reply::JSONText(w, 200, jw.str());
  });

  mux.handle("GET /v1/memory-activity", [activity](http::ResponseWriter& w, http::Request& r) {
    constexpr std::int64_t kDefaultLimit = 50;
    auto q = strict_query(r);
    if (!q) return invalid(w);
    store::memoryactivity::Filter f;
    auto limit = query_bound(*q, "limit", kDefaultLimit, store::memoryactivity::kMaxPage);
    if (!limit) return invalid(w);
    f.Limit = *limit;
    // Here the first "offset" counts and repeats are ignored, whereas a repeated "limit" is
    // refused by query_bound. There is no upper bound, and parse_int may write straight into the
    // filter because a failure ends the request.
    if (auto offset = q->first("offset")) {
      if (!parse_int(*offset, f.Offset) || f.Offset < 0) return invalid(w);
    }
    // Absent leaves f.Cited as it was initialised. An empty value is not the same as absent and is
    // refused.
    if (auto cited = q->first("cited")) {
      if (*cited != "true" && *cited != "false") return invalid(w);
      f.Cited = *cited == "true";
    }
    // For these four filters an absent parameter and an empty one look the same to the store.
    f.Project = q->first("project_id").value_or("");
    f.Role = q->first("role").value_or("");
    f.Kind = q->first("kind").value_or("");
    f.Source = q->first("source").value_or("");
    auto page = activity->MemoryActivity(request_context(r), f);
    if (!page) return reply::StoreError(w, page.error());
    reply::JSON(w, 200, *page);
  });
}

void linkRoutes(http::Mux& mux, const std::shared_ptr<LinkStore>& links) {
  mux.handle("GET /v1/memories/{id}/links", [links](http::ResponseWriter& w, http::Request& r) {
    constexpr std::int64_t kDefaultDepth = 1;
    auto q = strict_query(r);
    if (!q) return invalid(w);
    auto depth = query_bound(*q, "depth", kDefaultDepth, store::memorygraph::kMaxDepth);
    if (!depth) return invalid(w);
    // query_bound has already held depth to 1..kMaxDepth, so the narrowing to int comes after the
    // range check.
    auto l = links->GetMemoryLinks(request_context(r), r.path_value("id"), static_cast<int>(*depth));
    if (!l) return reply::StoreError(w, l.error());
    reply::JSON(w, 200, *l);
  });

  mux.handle("GET /v1/projects/{id}/memory-graph", [links](http::ResponseWriter& w, http::Request& r) {
    auto q = strict_query(r);
    if (!q) return invalid(w);
    // The default equals the maximum, so "limit" can only make the graph smaller.
    auto limit = query_bound(*q, "limit", store::memorygraph::kMaxGraphMemories, store::memorygraph::kMaxGraphMemories);
    if (!limit) return invalid(w);
    auto g = links->ProjectMemoryGraph(request_context(r), r.path_value("id"), *limit);
    if (!g) return reply::StoreError(w, g.error());
    reply::JSON(w, 200, *g);
  });
}

// The create body; false when it does not decode or breaks a rule.
bool read_create(const json::Value& body, store::Memory& m) {
  if (!body.is_object()) return false;
  std::string project, thread, run, staff;
  // The project and source ids go into local strings first, so the rules below can test them for
  // emptiness before anything is set on the memory.
  if (!reply::text_member(body, "scope", m.Scope) || !reply::text_member(body, "project_id", project) ||
      !reply::text_member(body, "kind", m.Kind) || !reply::text_member(body, "text", m.Text) ||
      !reply::bool_member(body, "pinned", m.Pinned) || !reply::text_member(body, "status", m.Status) ||
      !reply::text_member(body, "source_thread_id", thread) || !reply::text_member(body, "source_run_id", run) ||
      !reply::text_member(body, "staff_agent_id", staff)) {
    return false;
  }
  // The default has to be filled in before the status is checked below, since an empty status is
  // not in kStatuses and would be refused.
  if (m.Status.empty()) m.Status = "verified";
  // Trimming comes before valid_text: a text of blanks alone becomes empty and is refused, and the
  // length limit counts the trimmed characters.
  m.Text = std::string(text::trim_space(m.Text));
  // Scope and project must agree. "global" with a project, "project" without one, and any other
  // scope, including an empty one, are refused. ProjectID is set for project scope alone.
  if (m.Scope == "global") {
    if (!project.empty()) return false;
  } else if (m.Scope == "project") {
    if (project.empty()) return false;
    m.ProjectID = project;
  } else {
    return false;
  }
  if (!one_of(m.Kind, kKinds) || !one_of(m.Status, kStatuses) || !valid_text(m.Text)) return false;
  // An empty id leaves the field unset instead of storing "".
  if (!thread.empty()) m.SourceThreadID = thread;
  if (!run.empty()) m.SourceRunID = run;
  if (!staff.empty()) m.StaffAgentID = staff;
  return true;
}

// Tells three cases apart: absent or null succeeds and leaves dst alone, a string is stored, and
// any other type fails. In a patch, {"kind": null} therefore means no change, while {"kind": ""}
// is a given value.
bool opt_text(const json::Value& body, const char* key, std::optional<std::string>& dst) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  dst = it->get<std::string>();
  return true;
}

// Fills the patch with just the fields the body gives. It may already have set some of them when
// it returns false, so the caller must drop p in that case.
bool read_patch(const json::Value& body, const std::string& id, store::MemoryPatch& p) {
  if (!body.is_object()) return false;
  if (!reply::bool_member(body, "confirm", p.Confirm) || !opt_text(body, "text", p.Text) ||
      !opt_text(body, "kind", p.Kind) || !opt_text(body, "status", p.Status) ||
      !opt_text(body, "superseded_by", p.SupersededBy)) {
    return false;
  }
  // Absent and null leave p.Pinned untouched, so a patch that changes the text does not also send
  // a pin value.
  if (auto it = body.find("pinned"); it != body.end() && !it->is_null()) {
    if (!it->is_boolean()) return false;
    p.Pinned = it->get<bool>();
  }
  // A given text follows the same rule as on create, so a patch with "   " is refused and cannot
  // blank a memory.
  if (p.Text) {
    p.Text = std::string(text::trim_space(*p.Text));
    if (!valid_text(*p.Text)) return false;
  }
  if (p.Kind && !one_of(*p.Kind, kKinds)) return false;
  if (p.Status && !one_of(*p.Status, kStatuses)) return false;
  // A memory cannot be marked as superseded by itself. That is why the id from the path is passed
  // in.
  if (p.SupersededBy && *p.SupersededBy == id) return false;
  return true;
}

void recordRoutes(http::Mux& mux, const std::shared_ptr<MemoryStore>& memories) {
  mux.handle("GET /v1/memories", [memories](http::ResponseWriter& w, http::Request& r) {
    // This list is lenient: a missing or unreadable number becomes 0 instead of a 400. The reset
    // matters because parse_int can leave the leading digits behind, so "12x" would otherwise
    // count as 12.
    auto number = [&](std::string_view name) {
      std::int64_t n = 0;
      if (!parse_int(r.query(name), n)) n = 0;
      return n;
    };
    store::MemoryFilter f;
    f.Offset = number("offset");
    f.Limit = number("limit");
    f.ProjectID = r.query("project_id");
    f.Scope = r.query("scope");
    f.Status = r.query("status");
    f.ThreadID = r.query("thread_id");
    f.Query = r.query("q");
    f.Kind = r.query("kind");
    f.StaffAgentID = r.query("staff_agent");
    // Both flags turn on for the exact text "true"; any other value reads as off.
    f.Review = r.query("review") == "true";
    f.Unused = r.query("unused") == "true";
    auto list = memories->ListMemories(request_context(r), f);
    if (!list) return reply::StoreError(w, list.error());
    write_memories(w, *list);
  });

  mux.handle("GET /v1/memories/{id}", [memories](http::ResponseWriter& w, http::Request& r) {
    // Result takes the store's whole answer, value or error, so no separate error branch is
    // needed.
    reply::Result(w, 200, memories->GetMemory(request_context(r), r.path_value("id")));
  });

  // An undecodable body is refused like everywhere else, never answered
  // with an empty success.
  mux.handle("POST /v1/memories/{id}/supersede", [memories](http::ResponseWriter& w, http::Request& r) {
    auto body = reply::Decode(w, r);
    if (!body || !body->is_object()) return invalid(w);
    std::string text;
    if (!reply::text_member(*body, "text", text)) return invalid(w);
    text = std::string(text::trim_space(text));
    // An empty text is allowed here, unlike on create, and reaches the store as "". Blanks are
    // trimmed first, so "  " counts as empty too; anything else must pass valid_text.
    if (!text.empty() && !valid_text(text)) return invalid(w);
    reply::Result(w, 200, memories->SupersedeMemory(request_context(r), r.path_value("id"), text));
  });

  mux.handle("POST /v1/memories/undo", [memories](http::ResponseWriter& w, http::Request& r) {
    auto body = reply::Decode(w, r);
    if (!body || !body->is_object()) return invalid(w);
    std::string thread, run;
    if (!reply::text_member(*body, "thread_id", thread) || !reply::text_member(*body, "run_id", run)) return invalid(w);
    // Both ids are required, so an undo cannot be asked for with a thread or a run alone.
    if (thread.empty() || run.empty()) return invalid(w);
    reply::Done(w, memories->UndoMemoryRun(request_context(r), thread, run));
  });

  mux.handle("GET /v1/memories/{id}/revisions", [memories](http::ResponseWriter& w, http::Request& r) {
    auto h = memories->MemoryRevisions(request_context(r), r.path_value("id"));
    // This test must come before Result, so that an unknown memory is answered with the code
    // "not_found" chosen here. Other errors fall through to Result with h.
    if (!h && h.error().is(store::ErrMemoryNotFound)) return reply::Code(w, 404, "not_found");
    reply::Result(w, 200, h);
  });

  mux.handle("POST /v1/memories", [memories](http::ResponseWriter& w, http::Request& r) {
    auto body = reply::Decode(w, r);
    store::Memory m;
    // read_create may leave m half filled when it fails, but m is then dropped and never reaches
    // the store.
    if (!body || !read_create(*body, m)) return invalid(w);
    reply::Result(w, 201, memories->CreateMemory(request_context(r), m));
  });

  mux.handle("PATCH /v1/memories/{id}", [memories](http::ResponseWriter& w, http::Request& r) {
    const std::string id = r.path_value("id");
    auto body = reply::Decode(w, r);
    store::MemoryPatch p;
    if (!body || !read_patch(*body, id, p)) return invalid(w);
    reply::Result(w, 200, memories->PatchMemory(request_context(r), id, p));
  });

  mux.handle("DELETE /v1/memories/{id}", [memories](http::ResponseWriter& w, http::Request& r) {
    reply::Done(w, memories->DeleteMemory(request_context(r), r.path_value("id")));
  });

  mux.handle("GET /v1/settings/memory", [memories](http::ResponseWriter& w, http::Request& r) {
    reply::Result(w, 200, memories->GetMemorySettings(request_context(r)));
  });

  mux.handle("PUT /v1/settings/memory", [memories](http::ResponseWriter& w, http::Request& r) {
    auto body = reply::Decode(w, r);
    if (!body || !body->is_object()) return invalid(w);
    auto auto_it = body->find("auto");
    // "auto" is required and must be a real boolean; the string "true" or a missing key is
    // refused.
    if (auto_it == body->end() || !auto_it->is_boolean()) return invalid(w);
    std::optional<std::int64_t> budget;
    // The extra test on budget catches a body where int_member succeeds without setting a value.
    // Without it the range check below would read an empty optional.
    if (!reply::int_member(*body, "budget_chars", budget) || !budget) return invalid(w);
    if (*budget < kMinMemoryBudget || *budget > kMaxMemoryBudget) return invalid(w);
    std::optional<std::string> provider, model;
    if (!opt_text(*body, "suggest_provider", provider) || !opt_text(*body, "suggest_model", model)) return invalid(w);
    const Context ctx = request_context(r);
    // The current settings are loaded first because the two suggest fields are optional. If the
    // body leaves out "suggest_model", the stored model is kept, while "suggest_model": ""
    // replaces it with an empty one.
    auto cur = memories->GetMemorySettings(ctx);
    if (!cur) return reply::StoreError(w, cur.error());
    store::MemorySettings s = *cur;
    s.auto_ = auto_it->get<bool>();
    s.budget_chars = *budget;
    if (provider) s.suggest_provider = *provider;
    if (model) s.suggest_model = *model;
    // The settings must be stored before the reply is written. The reply shows s as it was handed
    // to the store, not a fresh read.
    if (auto put = memories->PutMemorySettings(ctx, s); !put) return reply::StoreError(w, put.error());
    reply::JSON(w, 200, s);
  });
}

void suggestRoutes(http::Mux& mux, const std::shared_ptr<MemorySuggester>& suggester) {
  // The body is never read: the thread is the whole request.
  mux.handle("POST /v1/threads/{id}/memory/suggest", [suggester](http::ResponseWriter& w, http::Request& r) {
    auto id = suggester->Suggest(request_context(r), r.path_value("id"));
    if (!id) {
      // Tested ahead of StoreError so that a missing runner gets 503 and its own code.
      if (id.error().is(memory::suggest::ErrRunnerUnavailable)) return reply::Code(w, 503, "runner_unavailable");
      return reply::StoreError(w, id.error());
    }
    json::Writer jw;
    // 202 says the work was accepted, not finished. The client passes this id to the task endpoint
    // below to learn how it went.
    jw.begin_object().member("task_id", *id).end_object();
    reply::JSONText(w, 202, jw.str());
  });

  mux.handle("GET /v1/memory/tasks/{id}", [suggester](http::ResponseWriter& w, http::Request& r) {
    auto task = suggester->Task(r.path_value("id"));
    // Task gives no error to report, just a task or nothing, so an unknown id is turned into the
    // 404 here.
    if (!task) return reply::Code(w, 404, "memory_task_not_found");
    json::Writer jw;
    memory::suggest::write_json(jw, *task);
    reply::JSONText(w, 200, jw.str());
  });
}

// An optional integer parameter: absent or empty gives the default.
bool page_param(const http::Request& r, std::string_view name, std::int64_t def, std::int64_t& out) {
  // Unlike query_bound, this takes "limit=" as absent. It checks no range, so the caller has to,
  // and a false result means out must not be used.
  const std::string v = r.query(name);
  if (v.empty()) {
    out = def;
    return true;
  }
  return parse_int(v, out);
}

void captureRoutes(http::Mux& mux, const std::shared_ptr<CaptureStore>& captures) {
  mux.handle("GET /v1/memory/captures", [captures](http::ResponseWriter& w, http::Request& r) {
    const std::string project(text::trim_space(r.query("project_id")));
    std::int64_t offset = 0, limit = 0;
    // The order inside the condition matters: each page_param call fills its variable before the
    // range test to its right reads it. An offset of 0 is fine, but a limit of 0 is refused.
    if (project.empty() || !page_param(r, "offset", 0, offset) || offset < 0 ||
        !page_param(r, "limit", kDefaultCapturePage, limit) || limit < 1 || limit > kMaxCapturePage) {
      return invalid(w);
    }
    auto jobs = captures->ListPage(request_context(r), project, offset, limit);
    if (!jobs) return reply::StoreError(w, jobs.error());
    json::Writer jw;
    jw.begin_object().key("captures").begin_array();
    for (const auto& j : *jobs) {
      jw.begin_object().member("id", j.id).member("kind", j.kind).member("source_id", j.source_id);
      jw.member("provider", j.provider);
      jw.key("attempts").integer(j.attempts);
      // "parked" is worked out from the attempts at reply time: it turns true once they reach
      // kParkedAttempts.
      jw.key("parked").boolean(j.attempts >= kParkedAttempts);
      jw.member("next_attempt_at", contract::server_time(j.next_attempt_at));
      jw.end_object();
    }
    jw.end_array();
    jw.key("offset").integer(offset);
    jw.key("limit").integer(limit);
    // A full page announces the next one, even when nothing follows it.
    if (static_cast<std::int64_t>(jobs->size()) == limit) {
      // With offset 20 and limit 10, ten jobs give next_offset 30, while seven jobs leave the key
      // out, which tells the client to stop.
      jw.key("next_offset").integer(offset + limit);
    }
    jw.end_object();
    reply::JSONText(w, 200, jw.str());
  });

  mux.handle("POST /v1/memory/captures/{id}/retry", [captures](http::ResponseWriter& w, http::Request& r) {
    // The project comes from the query although this is a POST, and no body is read. The store
    // gets it next to the capture id, so both take part in the lookup.
    const std::string project(text::trim_space(r.query("project_id")));
    if (project.empty()) return invalid(w);
    auto done = captures->Retry(request_context(r), project, r.path_value("id"));
    // An unknown capture gets its own 404 code; success and the remaining errors are both left to
    // Done.
    if (!done && done.error().is(store::ErrCaptureNotFound)) return reply::Code(w, 404, "memory_capture_not_found");
    reply::Done(w, done);
  });
}

}  // namespace

// A null dependency leaves its group unregistered, so those paths are answered by whatever else
// the mux holds, or by its 404. The order of the calls does not affect matching, since the mux
// picks the most specific pattern.
void Routes(http::Mux& mux, Deps deps) {
  if (deps.Recalls) recallRoutes(mux, deps.Recalls);
  if (deps.Activity) activityRoutes(mux, deps.Activity);
  if (deps.Links) linkRoutes(mux, deps.Links);
  if (deps.Memories) recordRoutes(mux, deps.Memories);
  if (deps.History) historyRoutes(mux, deps.History);
  if (deps.Suggester) suggestRoutes(mux, deps.Suggester);
  if (deps.Captures) captureRoutes(mux, deps.Captures);
  if (deps.PlanNotes) planNoteRoutes(mux, deps.PlanNotes);
}

}  // namespace morvalix::httpapi::memoryapi
