// The plan operations' routes: a chat's request handed to the team, plan
// creation and listing in an agent thread, the brief edit, exploration,
// cancel, decisions, revisions and the lead change.
#include <cctype>
#include <charconv>

#include "server/internal/httpapi/planapi/planapi.h"
#include "server/internal/httpapi/reply/members.h"
#include "server/internal/httpapi/reply/reply.h"

namespace morvalix::httpapi::planapi {

namespace {

using DepsPtr = std::shared_ptr<const Deps>;

// The lead route refuses this effort itself, so the service is never asked to change a lead to it.
constexpr std::string_view kUnsupportedEffort = "ultra";

// Carries just the request's stop token, so that a service call can notice when the request is
// stopped. Nothing is taken from r.context.
Context request_context(const http::Request& r) { return Context().with_stop(r.stop); }

// Whether the client announced a body: a non-zero length, or a chunked one.
bool declares_body(const http::Request& r) {
  // A chunked request has no length to test, so the header alone counts, even when r.body is
  // empty.
  if (r.headers.has("Transfer-Encoding")) return true;
  auto length = r.headers.get("Content-Length");
  if (!length) return !r.body.empty();
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), n);
  // A length that does not parse in full counts as a body, so a malformed request goes to the
  // decoder and is not mistaken for an absent body. "0" gives false, "12" gives true, and so do
  // "12x", where parsing stops early, and an empty value, where it fails.
  return ec != std::errc() || end != length->data() + length->size() || n > 0;
}

// An object body, or none when the route's body is optional and absent.
// False for a body that does not decode or is not an object.
bool object_body(http::ResponseWriter& w, const http::Request& r, bool optional, json::Value& out) {
  // An absent optional body becomes an empty object, so callers can run the same member readers on
  // it as on a sent one.
  if (optional && !declares_body(r)) {
    out = json::Value::object();
    return true;
  }
  auto body = reply::Decode(w, r);
  if (!body || !body->is_object()) return false;
  out = std::move(*body);
  return true;
}

// Appends a member's strings to dst. A missing or null member succeeds and leaves dst alone; any
// other value that is not an array fails. For ["a",1] it returns false with "a" already in dst, so
// a caller must drop the request on false and not use what was read.
bool strings_member(const json::Value& o, const char* key, std::vector<std::string>& dst) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_array()) return false;
  for (const auto& v : *it) {
    if (!v.is_string()) return false;
    dst.push_back(v.get<std::string>());
  }
  return true;
}

void invalid(http::ResponseWriter& w) { reply::Code(w, 400, "invalid_request"); }

void sendToAgentRoute(http::Mux& mux, const DepsPtr& d) {
  mux.handle("POST /v1/threads/{id}/agent", [d](http::ResponseWriter& w, http::Request& r) {
    json::Value body;
    plans::SendRequest req;
    // The order matters: object_body has to fill body before the member readers look at it. The
    // first failure ends the chain, and the service is not called.
    if (!object_body(w, r, true, body) || !reply::text_member(body, "request", req.Request) ||
        !reply::text_member(body, "title", req.Title) || !reply::text_member(body, "team", req.Team) ||
        !strings_member(body, "attachments", req.Attachments)) {
      return invalid(w);
    }
    // Success yields a thread as well as a plan, so this route builds its own reply where most
    // others can use writePlan.
    auto sent = d->Service->SendToAgent(request_context(r), r.path_value("id"), req);
    if (!sent) return writePlanError(w, sent.error());
    json::Writer jw;
    jw.begin_object().key("thread");
    write_json(jw, sent->thread);
    jw.key("plan");
    write_json(jw, sent->plan);
    jw.end_object();
    reply::JSONText(w, 201, jw.str());
  });
}

void planThreadRoutes(http::Mux& mux, const DepsPtr& d) {
  mux.handle("POST /v1/threads/{id}/plans", [d](http::ResponseWriter& w, http::Request& r) {
    json::Value body;
    plans::CreateRequest req;
    // The body may be absent here too. Unlike the agent route this one reads no title, so a title
    // in the body is ignored.
    if (!object_body(w, r, true, body) || !reply::text_member(body, "request", req.Request) ||
        !reply::text_member(body, "team", req.Team) || !strings_member(body, "attachments", req.Attachments)) {
      return invalid(w);
    }
    writePlan(w, 201, d->Service->Create(request_context(r), r.path_value("id"), req));
  });
  mux.handle("GET /v1/threads/{id}/plans", [d](http::ResponseWriter& w, http::Request& r) {
    auto list = d->Service->List(request_context(r), r.path_value("id"));
    if (!list) return writePlanError(w, list.error());
    json::Writer jw;
    // The list is wrapped in an object, so a thread without plans gives an empty "plans" array and
    // not a bare one.
    jw.begin_object().key("plans").begin_array();
    for (const auto& p : *list) write_json(jw, p);
    jw.end_array().end_object();
    reply::JSONText(w, 200, jw.str());
  });
}

void planRoutes(http::Mux& mux, const DepsPtr& d) {
  mux.handle("PATCH /v1/plans/{id}/brief", [d](http::ResponseWriter& w, http::Request& r) {
    json::Value body;
    // The brief must be present but may be any JSON value, even null; its shape is not checked
    // here.
    if (!object_body(w, r, false, body) || !body.contains("brief")) return invalid(w);
    // Encoded again from the parsed value, so the text given to the service need not match the
    // client's bytes.
    const std::string raw = json::encode(body.at("brief"));
    writePlan(w, 200, d->Service->EditBrief(request_context(r), r.path_value("id"), raw));
  });
  mux.handle("POST /v1/plans/{id}/explore", [d](http::ResponseWriter& w, http::Request& r) {
    writePlan(w, 200, d->Service->Explore(request_context(r), r.path_value("id")));
  });
  mux.handle("GET /v1/plans/{id}/merge-check", [d](http::ResponseWriter& w, http::Request& r) {
    auto check = d->Service->MergeCheck(request_context(r), r.path_value("id"));
    // Both merge routes report through writeMergeError, which keeps a merge's own code and detail.
    // Plan errors, such as an unknown plan, still get their usual replies from there.
    if (!check) return writeMergeError(w, check.error());
    reply::JSONText(w, 200, work::gitops::to_json(*check));
  });
  mux.handle("POST /v1/plans/{id}/merge", [d](http::ResponseWriter& w, http::Request& r) {
    auto merged = d->Service->Merge(request_context(r), r.path_value("id"));
    if (!merged) return writeMergeError(w, merged.error());
    json::Writer jw;
    jw.begin_object().key("plan");
    store::write_json(jw, merged->first);
    // These warnings come with a merge that succeeded, so the status stays 200. The "cleanup" key
    // appears only when there is at least one, and a client must cope without it.
    if (!merged->second.empty()) {
      jw.key("cleanup").begin_array();
      for (const auto& warning : merged->second) jw.string(warning);
      jw.end_array();
    }
    jw.end_object();
    reply::JSONText(w, 200, jw.str());
  });
  mux.handle("POST /v1/plans/{id}/cancel", [d](http::ResponseWriter& w, http::Request& r) {
    writePlan(w, 200, d->Service->Cancel(request_context(r), r.path_value("id")));
  });
  mux.handle("POST /v1/plans/{id}/decisions", [d](http::ResponseWriter& w, http::Request& r) {
    json::Value body;
    if (!object_body(w, r, false, body)) return invalid(w);
    std::vector<plans::Answer> answers;
    // Missing or null answers count as an empty list, and the service is still called. Otherwise
    // the member must be an array of objects.
    if (auto it = body.find("answers"); it != body.end() && !it->is_null()) {
      if (!it->is_array()) return invalid(w);
      for (const auto& a : *it) {
        plans::Answer answer;
        if (!a.is_object() || !reply::text_member(a, "id", answer.ID) ||
            !reply::text_member(a, "answer", answer.Answer)) {
          // One bad entry refuses the whole request. The service is called after the loop, so no
          // part of the answers has been applied by then.
          return invalid(w);
        }
        answers.push_back(std::move(answer));
      }
    }
    writePlan(w, 200, d->Service->Decisions(request_context(r), r.path_value("id"), answers));
  });
  mux.handle("POST /v1/plans/{id}/revise", [d](http::ResponseWriter& w, http::Request& r) {
    json::Value body;
    std::string note;
    if (!object_body(w, r, false, body) || !reply::text_member(body, "note", note)) return invalid(w);
    writePlan(w, 200, d->Service->Revise(request_context(r), r.path_value("id"), note));
  });
  mux.handle("POST /v1/plans/{id}/followup", [d](http::ResponseWriter& w, http::Request& r) {
    json::Value body;
    FollowupBody req;
    // Whether to, note and assignee make sense together is not judged here; they go to the service
    // as one request.
    if (!object_body(w, r, false, body) || !reply::text_member(body, "to", req.To) ||
        !strings_member(body, "attachments", req.Attachments) || !reply::text_member(body, "note", req.Note) ||
        !reply::text_member(body, "assignee", req.Assignee)) {
      return invalid(w);
    }
    writePlan(w, 200, d->Service->Followup(request_context(r), r.path_value("id"), req));
  });
  mux.handle("POST /v1/plans/{id}/decide", [d](http::ResponseWriter& w, http::Request& r) {
    json::Value body;
    std::string option, answer;
    // The option has to be present, so leaving it out is a 400. The answer has no such check.
    if (!object_body(w, r, false, body) || !body.contains("option") || !reply::text_member(body, "option", option) ||
        !reply::text_member(body, "answer", answer)) {
      return invalid(w);
    }
    writePlan(w, 200, d->Service->Decide(request_context(r), r.path_value("id"), option, answer));
  });
  mux.handle("POST /v1/plans/{id}/messages", [d](http::ResponseWriter& w, http::Request& r) {
    json::Value body;
    std::string to, text;
    std::vector<std::string> attachments;
    if (!object_body(w, r, false, body) || !reply::text_member(body, "to", to) ||
        !reply::text_member(body, "text", text) || !strings_member(body, "attachments", attachments)) {
      return invalid(w);
    }
    // Message returns the stored message and not a plan, so writePlan does not fit: the reply is
    // built by hand with status 201, while errors take the usual plan path.
    auto note = d->Service->Message(request_context(r), r.path_value("id"), to, text, attachments);
    if (!note) return writePlanError(w, note.error());
    json::Writer jw;
    jw.begin_object().key("message");
    store::write_json(jw, *note);
    jw.end_object();
    reply::JSONText(w, 201, jw.str());
  });
  mux.handle("POST /v1/plans/{id}/start", [d](http::ResponseWriter& w, http::Request& r) {
    writePlan(w, 200, d->Service->Start(request_context(r), r.path_value("id")));
  });
  mux.handle("POST /v1/plans/{id}/dequeue", [d](http::ResponseWriter& w, http::Request& r) {
    writePlan(w, 200, d->Service->Dequeue(request_context(r), r.path_value("id")));
  });
  mux.handle("PATCH /v1/plans/{id}/automation", [d](http::ResponseWriter& w, http::Request& r) {
    json::Value body;
    if (!object_body(w, r, false, body)) return invalid(w);
    store::AutomationPatch patch;
    // Each switch given must be true, false or null (follow the project).
    auto member = [&](const char* key, store::RawValue& out) {
      auto it = body.find(key);
      // A switch that is not given leaves the patch field untouched, which is different from null.
      // {"auto_relay":null} stores a JSON null for auto_relay and does not touch auto_approve.
      if (it == body.end()) return true;
      if (!it->is_boolean() && !it->is_null()) return false;
      out = json::Ordered(*it);
      return true;
    };
    // Both switches are checked before the service is called, so a bad auto_approve also stops a
    // valid auto_relay from being applied.
    if (!member("auto_relay", patch.auto_relay) || !member("auto_approve", patch.auto_approve)) return invalid(w);
    writePlan(w, 200, d->Service->Automation(request_context(r), r.path_value("id"), patch));
  });
}

void planLeadRoute(http::Mux& mux, const DepsPtr& d) {
  mux.handle("PATCH /v1/plans/{id}/lead", [d](http::ResponseWriter& w, http::Request& r) {
    json::Value body;
    plans::LeadChange change;
    if (!object_body(w, r, false, body) || !reply::text_member(body, "provider", change.Provider) ||
        !reply::text_member(body, "model", change.Model) || !reply::text_member(body, "effort", change.Effort)) {
      return invalid(w);
    }
    // The provider is checked first, so an unknown one is named even when
    // the effort is refused too.
    if (!d->KnownProvider || !d->KnownProvider(change.Provider)) return reply::Code(w, 400, "provider_invalid");
    // Tested after the provider and before the service call, so a refused effort leaves the plan's
    // lead as it was.
    if (change.Effort == kUnsupportedEffort) return reply::Code(w, 400, "effort_unsupported");
    writePlan(w, 200, d->Service->ChangeLead(request_context(r), r.path_value("id"), change));
  });
}

}  // namespace

// Each handler keeps its own copy of the shared pointer, so the dependencies live as long as the
// mux holds a handler, even after the caller lets go of d.
void planOperationRoutes(http::Mux& mux, const std::shared_ptr<const Deps>& d) {
  sendToAgentRoute(mux, d);
  planThreadRoutes(mux, d);
  planRoutes(mux, d);
  planLeadRoute(mux, d);
}

}  // namespace morvalix::httpapi::planapi
