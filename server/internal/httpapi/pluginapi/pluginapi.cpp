/*
 * Serves the plugin routes by turning requests into calls on a Service and its results into HTTP
 * answers. A handler with a body first reads it through decode and the member readers, which write
 * the 400 themselves when they give up. The service's result then goes through result, list or
 * done, and a failure in it goes through Map to a status and code. The handlers share nothing but
 * the service pointer.
 */
#include "server/internal/httpapi/pluginapi/pluginapi.h"

#include "server/internal/httpapi/reply/reply.h"

namespace morvalix::httpapi::pluginapi {

namespace {

// The sentinel is held by pointer and the code as a view of a string literal, so a row owns
// nothing.
struct Row {
  const Sentinel* err;
  int status;
  std::string_view code;
};
// Tried in order; the first class an error is (or wraps) wins.
const Row kRows[] = {
    {&plugins::ErrInvalid, 400, "invalid_request"},
    {&store::pluginstore::ErrNotFound, 404, "plugin_not_found"},
    {&store::pluginstore::ErrConflict, 409, "plugin_binding_exists"},
    {&plugins::catalog::ErrUnauthorized, 422, "plugin_token_rejected"},
    {&plugins::catalog::ErrUnavailable, 502, "plugin_service_unavailable"},
    {&plugins::ErrSecret, 500, "plugin_secret_unavailable"},
};

void fail_reply(http::ResponseWriter& w, const Error& err) {
  const Mapped m = Map(err);
  reply::Code(w, m.status, m.code);
}

// The status is used on success only; a failure takes its status from Map.
template <class T>
void result(http::ResponseWriter& w, int status, const Result<T>& r) {
  if (!r) return fail_reply(w, r.error());
  reply::JSON(w, status, *r);
}

// Answers a bare JSON array, so an empty result is [] and not null.
template <class T>
void list(http::ResponseWriter& w, const Result<std::vector<T>>& r) {
  if (!r) return fail_reply(w, r.error());
  json::Writer jw;
  jw.begin_array();
  for (const auto& item : *r) write_json(jw, item);
  jw.end_array();
  reply::JSONText(w, 200, jw.str());
}

// Success has no body, hence 204 and no JSON.
void done(http::ResponseWriter& w, const Result<void>& r) {
  if (!r) return fail_reply(w, r.error());
  w.write_header(204);
}

// A text member; absent or null leaves it empty.
bool text(const json::Value& v, const char* key, std::string& out) {
  auto it = v.find(key);
  if (it == v.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// Absent or null leaves out unset, so a caller can tell "not given" from false. Another type, such
// as the string "true", is refused.
bool flag(const json::Value& v, const char* key, std::optional<bool>& out) {
  auto it = v.find(key);
  if (it == v.end() || it->is_null()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

// The body as an object; on failure 400 "invalid_request" is already written.
std::optional<json::Value> decode(http::ResponseWriter& w, const http::Request& r) {
  auto v = reply::Decode(w, r);
  // Valid JSON that is not an object, such as [] or null, is refused like a body that does not
  // parse.
  if (!v || !v->is_object()) {
    reply::Code(w, 400, "invalid_request");
    return std::nullopt;
  }
  return std::move(*v);
}

// An empty optional means the answer is already written, so the handler must return without
// writing another. Unknown members are ignored, and {"name":"Main"} gives empty Service and Token.
std::optional<plugins::AccountInput> account_input(http::ResponseWriter& w, const http::Request& r) {
  auto v = decode(w, r);
  if (!v) return std::nullopt;
  plugins::AccountInput in;
  if (!text(*v, "service", in.Service) || !text(*v, "name", in.Name) || !text(*v, "token", in.Token)) {
    reply::Code(w, 400, "invalid_request");
    return std::nullopt;
  }
  return in;
}

// Follows the same contract as account_input. Write stays unset when the body lacks it, which
// leaves its meaning to the service.
std::optional<plugins::BindingInput> binding_input(http::ResponseWriter& w, const http::Request& r) {
  auto v = decode(w, r);
  if (!v) return std::nullopt;
  plugins::BindingInput in;
  if (!text(*v, "project_id", in.ProjectID) || !text(*v, "account_id", in.AccountID) ||
      !text(*v, "resource_id", in.ResourceID) || !text(*v, "resource_name", in.ResourceName) ||
      !text(*v, "label", in.Label) || !flag(*v, "write", in.Write)) {
    reply::Code(w, 400, "invalid_request");
    return std::nullopt;
  }
  return in;
}

Context request_context(const http::Request& r) { return Context().with_stop(r.stop); }

}  // namespace

// An error that matches no row falls through to the shared store mapping, so a status always comes
// back. A new row must stand before any broader class that its errors also wrap, or it is never
// reached.
Mapped Map(const Error& err) {
  for (const auto& row : kRows) {
    if (err.is(*row.err)) return Mapped{row.status, std::string(row.code)};
  }
  const reply::Mapped m = reply::MapStoreError(err);
  return Mapped{m.status, std::string(m.code)};
}

// With a null service no route is added. Otherwise each handler holds its own copy of the pointer,
// which keeps the service alive as long as the handlers.
void Routes(http::Mux& mux, std::shared_ptr<Service> s) {
  if (!s) return;
  mux.handle("GET /v1/plugins", [s](http::ResponseWriter& w, http::Request& r) {
    result(w, 200, s->View(request_context(r)));
  });
  mux.handle("GET /v1/projects/{project}/plugins/servers", [s](http::ResponseWriter& w, http::Request& r) {
    list(w, s->Servers(request_context(r), r.path_value("project"), r.query("role")));
  });
  mux.handle("PUT /v1/plugins/context7", [s](http::ResponseWriter& w, http::Request& r) {
    auto v = decode(w, r);
    if (!v) return;
    std::optional<bool> on;
    if (!flag(*v, "on", on)) return reply::Code(w, 400, "invalid_request");
    // A body without "on" switches it off, the same as false.
    done(w, s->SetContext7(request_context(r), on.value_or(false)));
  });

  // accounts
  mux.handle("POST /v1/plugins/accounts", [s](http::ResponseWriter& w, http::Request& r) {
    auto in = account_input(w, r);
    if (!in) return;
    result(w, 201, s->AddAccount(request_context(r), *in));
  });
  mux.handle("PATCH /v1/plugins/accounts/{id}", [s](http::ResponseWriter& w, http::Request& r) {
    // Creation and change share one reader, so a member left out of a PATCH reaches UpdateAccount
    // as an empty string, just like one sent empty.
    auto in = account_input(w, r);
    if (!in) return;
    result(w, 200, s->UpdateAccount(request_context(r), r.path_value("id"), *in));
  });
  mux.handle("DELETE /v1/plugins/accounts/{id}", [s](http::ResponseWriter& w, http::Request& r) {
    done(w, s->RemoveAccount(request_context(r), r.path_value("id")));
  });
  mux.handle("GET /v1/plugins/accounts/{id}/resources", [s](http::ResponseWriter& w, http::Request& r) {
    list(w, s->Resources(request_context(r), r.path_value("id")));
  });

  // bindings
  mux.handle("POST /v1/plugins/bindings", [s](http::ResponseWriter& w, http::Request& r) {
    auto in = binding_input(w, r);
    if (!in) return;
    result(w, 201, s->Bind(request_context(r), *in));
  });
  mux.handle("PATCH /v1/plugins/bindings/{id}", [s](http::ResponseWriter& w, http::Request& r) {
    // The ids in the body are optional to the reader; the binding to change is named by the path
    // alone.
    auto in = binding_input(w, r);
    if (!in) return;
    result(w, 200, s->UpdateBinding(request_context(r), r.path_value("id"), *in));
  });
  mux.handle("DELETE /v1/plugins/bindings/{id}", [s](http::ResponseWriter& w, http::Request& r) {
    done(w, s->Unbind(request_context(r), r.path_value("id")));
  });
}

}  // namespace morvalix::httpapi::pluginapi
