/*
 * Registers the staff routes and turns service errors into answers. A handler decodes its body if
 * it has one, calls the shared service, usually with a context that carries the request's stop
 * token, and answers through list, result, done or a small JSON record. Structs with a read_body
 * overload are request bodies, those with a write_json overload are answers, and both are picked
 * by type. Since decode writes its own 400, a handler returns at once when it fails; errors from
 * the service go through fail.
 */
#include "server/internal/httpapi/staffapi/staffapi.h"

#include <charconv>
#include <cstdint>
#include <utility>

#include "common/jsonread/reader.h"
#include "server/internal/httpapi/repoapi/repoapi.h"
#include "server/internal/httpapi/staffapi/reply.h"
#include "server/internal/staff/errors.h"
#include "server/internal/staff/input.h"
#include "server/internal/staff/integration/integration.h"
#include "server/internal/staff/integration/telegram/telegram.h"
#include "server/internal/store/staffstore/store.h"

namespace morvalix::httpapi::staffapi {

namespace {

// One line of the error table: an error that matches the sentinel is answered with this status and
// code.
struct Row {
  const Sentinel* err;
  int status;
  std::string_view code;
};

// The first row an error matches wins.
const Row kRows[] = {
    {&staff::ErrInvalid, 400, "invalid_request"},
    {&store::staffstore::ErrNotFound, 404, "staff_not_found"},
    {&staff::ErrBusy, 409, "staff_busy"},
    {&store::staffstore::ErrTemplateExists, 409, "staff_template_exists"},
    {&staff::ErrSecretUnavailable, 500, "staff_secret_unavailable"},
    {&staff::integration::ErrNotConnected, 409, "integration_not_connected"},
    {&staff::integration::telegram::ErrUnreachable, 502, "telegram_unreachable"},
};

struct PreviewBody {
  // Stays in place when the body has no schedule, so the preview then runs on noSchedule.
  staff::schedule::Schedule schedule = staff::noSchedule();
  std::string routine_id;
  std::string agent_id;
};

// Nothing is returned between the fields; the result of finish alone decides whether the body is
// accepted.
Result<void> read_body(const json::Ordered& v, PreviewBody& body) {
  jsonread::ObjectReader r(v, "schedule preview", jsonread::Unknown::ignore);
  if (auto s = r.record("schedule", staff::ReadSchedule)) body.schedule = std::move(*s);
  body.routine_id = r.get_or<std::string>("routine_id", "", jsonread::Null::absent);
  body.agent_id = r.get_or<std::string>("agent_id", "", jsonread::Null::absent);
  return r.finish();
}

// Agent and routine definitions, as the staff inputs read them.
struct AgentBody {
  staff::AgentInput in;
};
struct RoutineBody {
  staff::RoutineInput in;
};

// Shared by the two definitions. Input is deduced from the reader's return type, and Body needs a
// member named in that this type can be moved into.
template <class Body, class Input>
Result<void> read_input(const json::Ordered& v, Body& body, Result<Input> (*reader)(const json::Ordered&)) {
  auto in = reader(v);
  if (!in) return fail(in.error());
  body.in = std::move(*in);
  return {};
}

// These overloads exist so that decode can choose the reader by the body's type.
Result<void> read_body(const json::Ordered& v, AgentBody& body) { return read_input(v, body, staff::ReadAgentInput); }
Result<void> read_body(const json::Ordered& v, RoutineBody& body) {
  return read_input(v, body, staff::ReadRoutineInput);
}

// The chat message, as the message package reads it.
struct ChatBody {
  staff::message::Message m;
};

Result<void> read_body(const json::Ordered& v, ChatBody& body) {
  auto m = staff::message::Read(v);
  if (!m) return fail(m.error());
  body.m = std::move(*m);
  return {};
}

// Used for answers only, which is why it has a write_json and no read_body.
struct ThreadBody {
  std::string thread_id;
};

void write_json(json::Writer& w, const ThreadBody& t) {
  w.begin_object().member("thread_id", t.thread_id).end_object();
}

// {"fields": object of strings}.
struct AccountBody {
  std::map<std::string, std::string> fields;
};

Result<void> read_body(const json::Ordered& v, AccountBody& body) {
  jsonread::ObjectReader r(v, "integration account", jsonread::Unknown::ignore);
  // A missing or null "fields" is no error and leaves the map empty, so the service decides
  // whether that is enough.
  if (const json::Ordered* f = r.find("fields"); f && !f->is_null()) {
    // Error has to be spelled out. The two-argument fail of this namespace hides the outer one,
    // which is then found only through the type of its argument; a plain string would not find it.
    if (!f->is_object()) return fail(Error("integration account: fields: want object"));
    for (const auto& [k, val] : f->items()) {
      // One value that is not a string refuses the whole body. The message names the key but not
      // the value, and decode answers with the bare 400 code in any case.
      if (!val.is_string()) return fail(Error("integration account: fields: " + k + ": want string"));
      body.fields[k] = val.get<std::string>();
    }
  }
  return r.finish();
}

// {"enabled": boolean}; a missing key means false.
struct EnabledBody {
  bool enabled = false;
};

Result<void> read_body(const json::Ordered& v, EnabledBody& body) {
  jsonread::ObjectReader r(v, "enabled switch", jsonread::Unknown::ignore);
  // With Null::absent a null counts like a missing key, so {"enabled":null} gives false just as {}
  // does.
  body.enabled = r.get_or<bool>("enabled", false, jsonread::Null::absent);
  return r.finish();
}

// {"project_id": string}; empty means the drafts project.
struct ProjectBody {
  std::string project_id;
};

Result<void> read_body(const json::Ordered& v, ProjectBody& body) {
  jsonread::ObjectReader r(v, "project move", jsonread::Unknown::ignore);
  // A missing or null id becomes the empty string, so {} asks for the same move as
  // {"project_id":""}.
  body.project_id = r.get_or<std::string>("project_id", "", jsonread::Null::absent);
  return r.finish();
}

// {"ids": [string]}.
struct SeenBody {
  std::vector<std::string> ids;
};

Result<void> read_body(const json::Ordered& v, SeenBody& body) {
  jsonread::ObjectReader r(v, "seen list", jsonread::Unknown::ignore);
  // Without the key the list is empty and the body is still accepted.
  body.ids = r.get_or<jsonread::Strings>("ids", {}, jsonread::Null::absent);
  return r.finish();
}

// A whole number, else 0 (which the service turns into its default).
std::int64_t limit_of(const std::string& text) {
  // from_chars takes no leading space or plus sign and works without the locale.
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The whole text must be used up: "20" gives 20, while "20x" stops at the x and gives 0. Empty
  // text and a number too large for 64 bits report an error and give 0 as well. "-5" is a whole
  // number and is passed on as -5.
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return n;
}

// {"paused": boolean}; a missing key means false.
struct PausedBody {
  // Serves both directions: the PUT reads it and the GET writes it.
  bool paused = false;
};

Result<void> read_body(const json::Ordered& v, PausedBody& body) {
  jsonread::ObjectReader r(v, "pause switch", jsonread::Unknown::ignore);
  body.paused = r.get_or<bool>("paused", false, jsonread::Null::absent);
  return r.finish();
}

void write_json(json::Writer& w, const PausedBody& p) { w.begin_object().key("paused").boolean(p.paused).end_object(); }

struct KeepBody {
  bool keep = false;
};

void write_json(json::Writer& w, const KeepBody& k) { w.begin_object().key("keep").boolean(k.keep).end_object(); }

struct ReportBody {
  std::string report;
};

void write_json(json::Writer& w, const ReportBody& r) { w.begin_object().member("report", r.report).end_object(); }

// Carries the request's stop token into the service and sets no time limit of its own.
Context request_context(const http::Request& r) { return Context().with_stop(r.stop); }

// A handler of a route whose body is a T and whose path names {id}.
template <class T, class Call>
http::Handler with_body(std::string_view value, Call call) {
  // The string_view is copied but not its characters, so value must outlive the handler; the
  // callers here pass string literals.
  return [value, call](http::ResponseWriter& w, http::Request& r) {
    // Made anew for each request, so nothing is left over from an earlier one.
    T body;
    if (!decode(w, r, body)) return;
    // The context is a temporary that lives until call returns; a callee that needs it for longer
    // must copy it.
    call(w, request_context(r), r.path_value(value), std::move(body));
  };
}

// The preview's answer; an empty list stays [].
struct NextTimes {
  std::vector<timefmt::Time> next;
};

// Opens the array whether or not there are times, so no times gives {"next":[]}.
void write_json(json::Writer& w, const NextTimes& n) {
  w.begin_object().key("next").begin_array();
  for (auto t : n.next) w.string(timefmt::rfc3339_nano(t));
  w.end_array().end_object();
}

}  // namespace

// Tries the table first, then the Telegram refusal, which needs a body of its own, and leaves the
// rest to the run errors. An error that matches several sentinels gets the earliest row, so the
// order of the rows is part of the behaviour.
void fail(http::ResponseWriter& w, const Error& err) {
  for (const Row& row : kRows) {
    if (err.is(*row.err)) return reply::Code(w, row.status, row.code);
  }
  if (err.is(staff::integration::telegram::ErrRejected)) {
    // Telegram's description says why; the token is already masked in it.
    const auto* r = err.detail<staff::integration::telegram::Rejection>();
    // Built by hand because the table's answers have no place for a detail. If the error carries
    // no Rejection, detail is an empty string and the member is still there.
    json::Writer jw;
    jw.begin_object().member("code", "telegram_rejected").member("detail", r ? r->description : "").end_object();
    return reply::JSONText(w, 409, jw.str());
  }
  reply::RunError(w, err);
}

// For operations that give no value back: success is a bare 204.
void done(http::ResponseWriter& w, const Result<void>& r) {
  if (!r) return fail(w, r.error());
  w.write_header(204);
}

// Each handler keeps its own shared pointer, so the service lives at least as long as the routes.
// The handlers use it without a check, so the caller must pass one that is not null.
void Routes(http::Mux& mux, std::shared_ptr<Service> service) {
  using W = http::ResponseWriter;
  mux.handle("GET /v1/staff/agents", [service](W& w, http::Request& r) {
    list(w, service->Agents(request_context(r), r.query("project_id")));
  });
  // Here the path value is the project, not an agent's id; the name given to with_body must match
  // the wildcard in the pattern.
  mux.handle("POST /v1/projects/{project}/staff",
             with_body<AgentBody>("project", [service](W& w, const Context& ctx, const std::string& project,
                                                               AgentBody b) {
               result(w, 201, service->Create(ctx, project, std::move(b.in)));
             }));
  mux.handle("PUT /v1/staff/agents/{id}",
             with_body<AgentBody>(
                 "id", [service](W& w, const Context& ctx, const std::string& id, AgentBody b) {
                   result(w, 200, service->Update(ctx, id, std::move(b.in)));
                 }));
  // The switch has its own route, so turning an agent on or off needs no full definition. The
  // answer is 204, not the agent.
  mux.handle("PUT /v1/staff/agents/{id}/enabled",
             with_body<EnabledBody>("id", [service](W& w, const Context& ctx, const std::string& id, EnabledBody b) {
               done(w, service->SetEnabled(ctx, id, b.enabled));
             }));
  mux.handle("DELETE /v1/staff/agents/{id}", [service](W& w, http::Request& r) {
    done(w, service->Delete(request_context(r), r.path_value("id")));
  });

  mux.handle("GET /v1/staff/agents/{id}/chat", [service](W& w, http::Request& r) {
    auto thread = service->ChatThread(request_context(r), r.path_value("id"));
    if (!thread) return fail(w, thread.error());
    // Wraps the bare id, so the client gets {"thread_id":...} and not a plain string.
    reply::JSON(w, 200, ThreadBody{std::move(*thread)});
  });
  mux.handle("POST /v1/staff/agents/{id}/chat",
             with_body<ChatBody>("id", [service](W& w, const Context& ctx, const std::string& id, ChatBody b) {
               result(w, 202, service->Chat(ctx, id, b.m));
             }));

  mux.handle("POST /v1/staff/agents/{id}/routines",
             with_body<RoutineBody>(
                 "id", [service](W& w, const Context& ctx, const std::string& id, RoutineBody b) {
                   result(w, 201, service->CreateRoutine(ctx, id, std::move(b.in)));
                 }));
  // Written out because with_body passes on one path value and this route has two, the agent's id
  // and the card's.
  mux.handle("POST /v1/staff/agents/{id}/routines/cards/{call}", [service](W& w, http::Request& r) {
    RoutineBody body;
    if (!decode(w, r, body)) return;
    result(w, 201, service->AddFromCard(request_context(r), r.path_value("id"), r.path_value("call"), std::move(body.in)));
  });
  mux.handle("PUT /v1/staff/routines/{id}",
             with_body<RoutineBody>(
                 "id", [service](W& w, const Context& ctx, const std::string& id, RoutineBody b) {
                   result(w, 200, service->UpdateRoutine(ctx, id, std::move(b.in)));
                 }));
  mux.handle("PUT /v1/staff/routines/{id}/enabled",
             with_body<EnabledBody>("id", [service](W& w, const Context& ctx, const std::string& id, EnabledBody b) {
               done(w, service->SetRoutineEnabled(ctx, id, b.enabled));
             }));
  mux.handle("DELETE /v1/staff/routines/{id}", [service](W& w, http::Request& r) {
    done(w, service->DeleteRoutine(request_context(r), r.path_value("id")));
  });

  mux.handle("PUT /v1/staff/agents/{id}/project",
             with_body<ProjectBody>("id", [service](W& w, const Context& ctx, const std::string& id, ProjectBody b) {
               // An empty project id is passed on unchanged; the service gives it its meaning.
               done(w, service->SetProject(ctx, id, b.project_id));
             }));
  mux.handle("POST /v1/staff/schedule/preview", [service](http::ResponseWriter& w, http::Request& r) {
    PreviewBody body;
    if (!decode(w, r, body)) return;
    // The preview spreads by the routine's offset, or by the agent's while
    // the routine is still unsaved; neither id is looked up.
    const std::string& id = !body.routine_id.empty() ? body.routine_id : body.agent_id;
    // A body with only agent_id "a1" previews under "a1"; once routine_id "r1" is there too, "r1"
    // is used. With neither the id is empty. The call takes no context, so the request's stop
    // token does not reach it.
    auto next = service->PreviewSchedule(id, kPreviewCount, body.schedule);
    if (!next) return fail(w, next.error());
    reply::JSON(w, 200, NextTimes{std::move(*next)});
  });
  mux.handle("GET /v1/staff/notices", [service](W& w, http::Request& r) {
    // A limit that is missing or malformed, such as limit=abc, reaches the service as 0 and does
    // not refuse the request.
    list(w, service->Notices(request_context(r), r.query("project_id"), limit_of(r.query("limit"))));
  });
  mux.handle("POST /v1/staff/notices/seen", [service](W& w, http::Request& r) {
    SeenBody body;
    // This route has no path value to pass on, so it decodes the body itself instead of using
    // with_body.
    if (!decode(w, r, body)) return;
    done(w, service->SeeNotices(request_context(r), body.ids));
  });
  mux.handle("GET /v1/staff/integrations",
             [service](W& w, http::Request& r) { list(w, service->Integrations(request_context(r))); });
  mux.handle("PUT /v1/staff/integrations/{id}",
             with_body<AccountBody>("id", [service](W& w, const Context& ctx, const std::string& id, AccountBody b) {
               // Answers 200 with the value that Connect returns, unlike the DELETE below, which
               // answers 204.
               result(w, 200, service->Connect(ctx, id, b.fields));
             }));
  mux.handle("POST /v1/staff/integrations/{id}/check", [service](W& w, http::Request& r) {
    result(w, 200, service->CheckIntegration(request_context(r), r.path_value("id")));
  });
  mux.handle("DELETE /v1/staff/integrations/{id}", [service](W& w, http::Request& r) {
    done(w, service->Disconnect(request_context(r), r.path_value("id")));
  });

  // Runs last.
  mux.handle("GET /v1/staff/agents/{id}/files", [service](W& w, http::Request& r) {
    auto f = service->Files(request_context(r), r.path_value("id"));
    if (!f) return fail(w, f.error());
    reply::JSON(w, 200, *f);
  });
  // The name may span several path segments, so notes/a.md arrives as one value. It goes to File
  // as it stands.
  mux.handle("GET /v1/staff/agents/{id}/files/{name...}", [service](W& w, http::Request& r) {
    result(w, 200, service->File(request_context(r), r.path_value("id"), r.path_value("name")));
  });
  mux.handle("GET /v1/staff/agents/{id}/images/{name...}", [service](W& w, http::Request& r) {
    // Kept in a variable because it is used twice, to find the image and again to serve it.
    const std::string name = r.path_value("name");
    auto img = service->Image(request_context(r), r.path_value("id"), name);
    // Checked before any header is set, so an error answer does not carry the headers meant for
    // the image.
    if (!img) return fail(w, img.error());
    // An agent wrote the file: it must not run as a page of the app.
    w.header().set("Content-Security-Policy", "sandbox");
    // Keeps a browser from guessing another type than the declared one. Both headers must be set
    // before ServeFile begins the answer.
    w.header().set("X-Content-Type-Options", "nosniff");
    // A reference into img, which also holds the descriptor lent to ServeFile, so img must live
    // until that call is done.
    const auto& st = img->info;
    // The last argument is the modification time in nanoseconds: 2 s and 500 ns give 2000000500.
    // The seconds are widened to 64 bits before the multiplication, so the product is not formed
    // in a narrower type.
    repoapi::ServeFile(w, r, name, img->fd.get(), static_cast<std::int64_t>(st.st_size),
                       static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec);
  });
  // Starts a run for the agent itself, while the route below starts one for a single routine.
  mux.handle("POST /v1/staff/agents/{id}/run", [service](W& w, http::Request& r) {
    result(w, 202, service->RunNow(request_context(r), r.path_value("id")));
  });
  mux.handle("POST /v1/staff/routines/{id}/run", [service](W& w, http::Request& r) {
    result(w, 202, service->RunRoutine(request_context(r), r.path_value("id")));
  });
  // The id here is that of a run, neither an agent's nor a routine's.
  mux.handle("POST /v1/staff/runs/{id}/stop", [service](W& w, http::Request& r) {
    done(w, service->StopRun(request_context(r), r.path_value("id")));
  });
  mux.handle("GET /v1/staff/runs/{id}/report", [service](W& w, http::Request& r) {
    auto report = service->Report(request_context(r), r.path_value("id"));
    if (!report) return fail(w, report.error());
    // The text is sent as a JSON member, so line breaks and quotes in the report are escaped.
    reply::JSON(w, 200, ReportBody{std::move(*report)});
  });
  mux.handle("GET /v1/staff/runs", [service](W& w, http::Request& r) {
    // Reads project_id and limit as the notices route does, with the same fall back to 0.
    list(w, service->Inbox(request_context(r), r.query("project_id"), limit_of(r.query("limit"))));
  });
  mux.handle("POST /v1/staff/runs/seen", [service](W& w, http::Request& r) {
    SeenBody body;
    if (!decode(w, r, body)) return;
    // Marks runs; the notices have a seen route of their own that takes the same body.
    done(w, service->Seen(request_context(r), body.ids));
  });
  mux.handle("GET /v1/staff/background", [service](W& w, http::Request& r) {
    auto keep = service->KeepsRunning(request_context(r));
    if (!keep) return fail(w, keep.error());
    // The plain boolean is wrapped in an object, so the answer is {"keep":true} or {"keep":false}.
    reply::JSON(w, 200, KeepBody{*keep});
  });
  mux.handle("GET /v1/staff/paused", [service](W& w, http::Request& r) {
    auto paused = service->Paused(request_context(r));
    if (!paused) return fail(w, paused.error());
    reply::JSON(w, 200, PausedBody{*paused});
  });
  mux.handle("PUT /v1/staff/paused", [service](W& w, http::Request& r) {
    PausedBody body;
    if (!decode(w, r, body)) return;
    // A body of {} decodes to false, so it lifts the pause and is not refused.
    done(w, service->SetPaused(request_context(r), body.paused));
  });
}

}  // namespace morvalix::httpapi::staffapi
