/*
 * Turns team template and project team requests into store calls, and the results into JSON
 * replies or error codes. A body that holds a whole team passes through team_body and decodeTeam,
 * which parse it, fill in settings and check it before the store is called. The copy endpoint
 * takes only a template id and reads that template first. Handlers keep no state between requests;
 * they share one Deps, held by the lambdas registered at the end.
 */
#include <utility>

#include "server/internal/httpapi/projectapi/body.h"
#include "server/internal/httpapi/projectapi/projectapi.h"
#include "server/internal/httpapi/projectapi/routes.h"
#include "server/internal/httpapi/reply/reply.h"
#include "server/internal/store/teamcheck/teamcheck.h"

namespace morvalix::httpapi::projectapi {

using namespace detail;

namespace {

// What a team gets when its body carries no settings.
store::TeamSettings default_settings() {
  // Members not set here keep the struct's own initial values, so the token budget goes out as
  // null.
  store::TeamSettings s;
  s.handoff_limit = 40;
  s.fix_rounds = 5;
  s.max_runs_per_plan = 80;
  return s;
}

// Keeps ErrInvalidTeam as the error to match on and adds the reason as detail.
Error invalid(std::string_view why) { return Error(ErrInvalidTeam).wrap(std::string(why)); }

// Answers a write body that decodeTeam refused, or hands on the team.
std::optional<TeamBody> team_body(http::ResponseWriter& w, const http::Request& r, const DepsPtr& d,
                                  bool name_required) {
  auto raw = reply::Decode(w, r);
  if (!raw) {
    reply::Code(w, 400, "invalid_request");
    return std::nullopt;
  }
  // The provider check and the dev flag go in as plain arguments, so decodeTeam needs neither a
  // request nor Deps.
  auto body = decodeTeam(*raw, name_required, d->KnownProvider, d->Dev);
  if (!body) {
    // The check's code stays in the server: the editor checks the team itself.
    reply::Code(w, 400, "invalid_request");
    // An empty result means the reply is already written, so callers must return without writing
    // another.
    return std::nullopt;
  }
  return std::move(*body);
}

void list_templates(http::ResponseWriter& w, http::Request& r, const DepsPtr& d) {
  auto list = d->Templates->TeamTemplates(request_context(r));
  if (!list) {
    reply::StoreError(w, list.error());
    return;
  }
  // The store's order is kept, and with no templates the reply still holds an empty array.
  json::Writer jw;
  jw.begin_object().key("templates").begin_array();
  for (const auto& t : *list) store::write_json(jw, t);
  jw.end_array().end_object();
  reply::JSONText(w, 200, jw.str());
}

void create_template(http::ResponseWriter& w, http::Request& r, const DepsPtr& d) {
  auto body = team_body(w, r, d, true);
  if (!body) return;
  // The name arrives trimmed and the workers completed, since decodeTeam has done both by now.
  reply::Result(w, 201, d->Templates->CreateTeamTemplate(request_context(r), body->name, body->team));
}

void get_template(http::ResponseWriter& w, http::Request& r, const DepsPtr& d) {
  reply::Result(w, 200, d->Templates->TeamTemplate(request_context(r), r.path_value("id")));
}

void update_template(http::ResponseWriter& w, http::Request& r, const DepsPtr& d) {
  auto body = team_body(w, r, d, true);
  if (!body) return;
  // The id is looked up only here, so a bad body sent to an unknown id gets 400, not 404.
  reply::Result(w, 200,
                d->Templates->UpdateTeamTemplate(request_context(r), r.path_value("id"), body->name, body->team));
}

void delete_template(http::ResponseWriter& w, http::Request& r, const DepsPtr& d) {
  // Done answers success with 204 and no body; a refusal such as deleting the default template
  // comes back as the store's error.
  reply::Done(w, d->Templates->DeleteTeamTemplate(request_context(r), r.path_value("id")));
}

void set_default(http::ResponseWriter& w, http::Request& r, const DepsPtr& d) {
  reply::Done(w, d->Templates->SetDefaultTeamTemplate(request_context(r), r.path_value("id")));
}

void get_team(http::ResponseWriter& w, http::Request& r, const DepsPtr& d) {
  reply::Result(w, 200, d->Teams->ProjectTeam(request_context(r), r.path_value("id")));
}

void copy_team(http::ResponseWriter& w, http::Request& r, const DepsPtr& d) {
  auto raw = reply::Decode(w, r);
  std::optional<json::Value> body;
  // Stays empty both when the JSON does not parse and when it is not an object, so one test below
  // covers both.
  if (raw) body = object_body(*raw);
  std::string template_id;
  if (!body || !text_member(*body, "template_id", template_id) || template_id.empty()) {
    reply::Code(w, 400, "invalid_request");
    return;
  }
  const Context ctx = request_context(r);
  // The template is read for its settings, which the next check needs. If the template and the
  // project are both unknown, the template's error is the one sent.
  auto tmpl = d->Templates->TeamTemplate(ctx, template_id);
  if (!tmpl) {
    reply::StoreError(w, tmpl.error());
    return;
  }
  // The experiment belongs to the development instance; its teams must not
  // reach a normal one through a copy.
  if (tmpl->team.settings.experiment_optional_roles && !d->Dev) {
    reply::Code(w, 400, "invalid_request");
    return;
  }
  reply::Result(w, 200, d->Teams->CopyTeam(ctx, r.path_value("id"), template_id));
}

void put_team(http::ResponseWriter& w, http::Request& r, const DepsPtr& d) {
  // A project team has no name, so a blank one passes and body->name is dropped; a name that is
  // not text is still refused.
  auto body = team_body(w, r, d, false);
  if (!body) return;
  reply::Result(w, 200, d->Teams->PutProjectTeam(request_context(r), r.path_value("id"), body->team));
}

}  // namespace

// Order matters: the parsed team gets its settings before ValidateV2 judges it, and the name's
// length is tested last, so a bad team is reported ahead of a bad name.
Result<TeamBody> decodeTeam(const json::Value& raw, bool name_required,
                            const std::function<bool(std::string_view)>& known, bool dev) {
  auto body = object_body(raw);
  if (!body) return fail(invalid("body is not an object"));
  TeamBody out;
  std::string name;
  if (!text_member(*body, "name", name)) return fail(invalid("name"));

  // Missing or null workers become an empty list, which is left for ValidateV2 to judge.
  json::Ordered workers = json::Ordered::array();
  if (auto it = body->find("workers"); it != body->end() && !it->is_null()) workers = json::Ordered(*it);

  // Settings sent are taken whole: members they lack are zero, not defaults.
  json::Ordered settings = json::Ordered::object();
  bool has_settings = false;
  // Null counts as not sent, so it brings the defaults; an empty object counts as sent and does
  // not.
  if (auto it = body->find("settings"); it != body->end() && !it->is_null()) {
    settings = json::Ordered(*it);
    has_settings = true;
    if (settings.is_object()) {
      auto x = settings.find("experiment_optional_roles");
      if (x != settings.end() && !x->is_null() && !x->is_boolean()) return fail(invalid("settings"));
    }
  }
  // Settings that are not an object skip the flag test above and reach this call as they are.
  auto team = store::DecodeTeam(workers, settings);
  if (!team) return fail(Error(ErrInvalidTeam).wrap(team.error().message()));
  out.team = std::move(*team);
  // Must come before the check: a run limit left at zero would be refused.
  if (!has_settings) out.team.settings = default_settings();

  // The check completes the workers in place; the completed team is stored.
  const std::string code = store::teamcheck::ValidateV2(out.team, known, dev);
  if (!code.empty()) return fail(invalid(code));
  out.name = trim(name);
  // Length is counted in code points after trimming, not in bytes: "é" and 199 letters are 201
  // bytes of UTF-8 but 200 code points, and pass.
  if (name_required && (out.name.empty() || code_points(out.name) > kMaxTemplateName)) return fail(invalid("name"));
  return out;
}

// Each lambda copies the shared pointer, so Deps lives as long as the mux keeps its handlers.
void team_template_routes(http::Mux& mux, const DepsPtr& d) {
  mux.handle("GET /v1/team-templates", [d](http::ResponseWriter& w, http::Request& r) { list_templates(w, r, d); });
  mux.handle("POST /v1/team-templates",
             [d](http::ResponseWriter& w, http::Request& r) { create_template(w, r, d); });
  mux.handle("GET /v1/team-templates/{id}",
             [d](http::ResponseWriter& w, http::Request& r) { get_template(w, r, d); });
  mux.handle("PUT /v1/team-templates/{id}",
             [d](http::ResponseWriter& w, http::Request& r) { update_template(w, r, d); });
  mux.handle("DELETE /v1/team-templates/{id}",
             [d](http::ResponseWriter& w, http::Request& r) { delete_template(w, r, d); });
  mux.handle("POST /v1/team-templates/{id}/default",
             [d](http::ResponseWriter& w, http::Request& r) { set_default(w, r, d); });
}

// Here {id} names the project; the template to copy from comes in the body.
void project_team_routes(http::Mux& mux, const DepsPtr& d) {
  mux.handle("GET /v1/projects/{id}/team", [d](http::ResponseWriter& w, http::Request& r) { get_team(w, r, d); });
  mux.handle("POST /v1/projects/{id}/team/copy",
             [d](http::ResponseWriter& w, http::Request& r) { copy_team(w, r, d); });
  mux.handle("PUT /v1/projects/{id}/team", [d](http::ResponseWriter& w, http::Request& r) { put_team(w, r, d); });
}

}  // namespace morvalix::httpapi::projectapi
