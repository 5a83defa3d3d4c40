#include "server/internal/httpapi/deviceapi/deviceapi.h"

#include <array>
#include <functional>
#include <initializer_list>
#include <utility>

#include "common/jsonread/parse.h"
#include "server/internal/httpapi/reply/reply.h"

namespace morvalix::httpapi::deviceapi {

namespace {

namespace model = device::model;

constexpr std::size_t kMaxEvents = 64;

Context request_context(const http::Request& r) { return Context().with_stop(r.stop); }

void answer_error(http::ResponseWriter& w, const Error& err) {
  std::string code = model::code_of(err);
  if (code.empty()) code = std::string(model::kFailed);
  json::Writer jw;
  jw.begin_object().member("error", code);
  if (const auto* in = err.detail<model::InputError>()) jw.member("index", static_cast<std::int64_t>(in->Index));
  jw.end_object();
  reply::JSONText(w, status_of(code), jw.str());
}

template <class T>
void result(http::ResponseWriter& w, const Result<T>& r) {
  if (!r) return answer_error(w, r.error());
  json::Writer jw;
  model::write(jw, *r);
  reply::JSONText(w, 200, jw.str());
}

void ok(http::ResponseWriter& w, const Result<void>& r) {
  if (!r) return answer_error(w, r.error());
  reply::JSONText(w, 200, R"({"ok":true})");
}

void invalid(http::ResponseWriter& w) { answer_error(w, model::make_error(model::kInvalid)); }

// The body as one JSON object of only the named members; refused (and
// answered) otherwise. A later duplicate member replaces an earlier one.
std::optional<json::Ordered> decode(http::ResponseWriter& w, const http::Request& r,
                                    std::initializer_list<std::string_view> members) {
  if (r.body.size() > kMaxBody) {
    invalid(w);
    return std::nullopt;
  }
  auto v = jsonread::parse(r.body, {.duplicates = jsonread::Duplicates::last_wins});
  if (!v || !v->is_object()) {
    invalid(w);
    return std::nullopt;
  }
  for (const auto& [key, value] : v->items()) {
    (void)value;
    bool known = false;
    for (auto m : members) known = known || key == m;
    if (!known) {
      invalid(w);
      return std::nullopt;
    }
  }
  return std::move(*v);
}

// A text member: absent or null reads as "", any other type is refused.
std::optional<std::string> text_member(const json::Ordered& body, const char* name) {
  auto it = body.find(name);
  if (it == body.end() || it->is_null()) return std::string();
  if (!it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::string> body_text(http::ResponseWriter& w, const http::Request& r, const char* name) {
  auto body = decode(w, r, {name});
  if (!body) return std::nullopt;
  auto s = text_member(*body, name);
  if (!s) invalid(w);
  return s;
}

}  // namespace

int status_of(std::string_view code) {
  static constexpr std::array<std::string_view, 5> k400{"device_invalid", "invalid_params", "invalid_request",
                                                        "parse_error", "unsupported_text"};
  static constexpr std::array<std::string_view, 2> k404{"device_not_found", "project_not_found"};
  static constexpr std::array<std::string_view, 10> k409{
      "not_ready",      "device_busy",     "helper_busy",       "not_attached",       "xcode_missing",
      "helper_missing", "hid_unavailable", "device_not_booted", "frameworks_missing", "surface_unavailable"};
  for (auto c : k400) {
    if (c == code) return 400;
  }
  for (auto c : k404) {
    if (c == code) return 404;
  }
  for (auto c : k409) {
    if (c == code) return 409;
  }
  return 500;
}

void Routes(http::Mux& mux, Options o) {
  auto d = std::make_shared<const Options>(std::move(o));
  const auto none = http::max_body(0);
  const auto small = http::max_body(http::kDefaultMaxBody);
  const auto bodied = http::max_body(kMaxBody);

  mux.handle(
      "GET /v1/devices/setup",
      [d](http::ResponseWriter& w, http::Request& r) {
        json::Writer jw;
        model::write(jw, d->Listing->Setup(request_context(r)));
        reply::JSONText(w, 200, jw.str());
      },
      small);
  mux.handle(
      "GET /v1/devices",
      [d](http::ResponseWriter& w, http::Request& r) {
        auto list = d->Listing->List(request_context(r));
        if (!list) return answer_error(w, list.error());
        json::Writer jw;
        jw.begin_object().key("devices").begin_array();
        for (const auto& dev : *list) model::write(jw, dev);
        jw.end_array().end_object();
        reply::JSONText(w, 200, jw.str());
      },
      small);

  using Action = Result<model::Device> (Lifecycle::*)(const Context&, const std::string&);
  const std::pair<const char*, Action> actions[] = {
      {"boot", &Lifecycle::Boot},
      {"shutdown", &Lifecycle::Shutdown},
      {"detach", &Lifecycle::Detach},
  };
  for (const auto& [name, action] : actions) {
    mux.handle(
        std::string("POST /v1/devices/{udid}/") + name,
        [d, action](http::ResponseWriter& w, http::Request& r) {
          result(w, std::invoke(action, *d->Lifecycle, request_context(r), r.path_value("udid")));
        },
        none);
  }

  mux.handle(
      "POST /v1/devices/{udid}/attach",
      [d](http::ResponseWriter& w, http::Request& r) {
        auto name = body_text(w, r, "service_name");
        if (!name) return;
        result(w, d->Lifecycle->Attach(request_context(r), r.path_value("udid"), *name));
      },
      bodied);
  mux.handle(
      "POST /v1/devices/{udid}/button",
      [d](http::ResponseWriter& w, http::Request& r) {
        auto button = body_text(w, r, "button");
        if (!button) return;
        ok(w, d->Controls->Button(request_context(r), r.path_value("udid"), *button));
      },
      bodied);
  mux.handle(
      "POST /v1/devices/{udid}/rotate",
      [d](http::ResponseWriter& w, http::Request& r) {
        auto orientation = body_text(w, r, "orientation");
        if (!orientation) return;
        result(w, d->Controls->Rotate(request_context(r), r.path_value("udid"), *orientation));
      },
      bodied);
  mux.handle(
      "POST /v1/devices/{udid}/input",
      [d](http::ResponseWriter& w, http::Request& r) {
        auto body = decode(w, r, {"events"});
        if (!body) return;
        std::vector<model::InputEvent> events;
        if (auto it = body->find("events"); it != body->end() && !it->is_null()) {
          if (!it->is_array()) return invalid(w);
          events.reserve(it->size());
          for (const auto& e : *it) {
            model::InputEvent ev;
            if (!ev.decode(e)) return invalid(w);
            events.push_back(std::move(ev));
          }
        }
        if (events.empty() || events.size() > kMaxEvents) return invalid(w);
        ok(w, d->Controls->Input(request_context(r), r.path_value("udid"), events));
      },
      bodied);

  mux.handle(
      "POST /v1/devices/{udid}/screenshot",
      [d](http::ResponseWriter& w, http::Request& r) {
        auto path = d->Screenshots->Screenshot(request_context(r), r.path_value("udid"));
        if (!path) return answer_error(w, path.error());
        json::Writer jw;
        jw.begin_object().member("path", *path).end_object();
        reply::JSONText(w, 200, jw.str());
      },
      none);
  mux.handle(
      "GET /v1/devices/{udid}/screenshot.png",
      [d](http::ResponseWriter& w, http::Request& r) {
        auto png = d->Screenshots->PNG(request_context(r), r.path_value("udid"));
        if (!png) return answer_error(w, png.error());
        w.header().set("Content-Type", "image/png");
        w.header().set("Cache-Control", "no-store");
        w.write_header(200);
        w.write(*png);
      },
      small);

  mux.handle(
      "GET /v1/projects/{id}/device",
      [d](http::ResponseWriter& w, http::Request& r) {
        result(w, d->Projects->Get(request_context(r), r.path_value("id")));
      },
      small);
  mux.handle(
      "PUT /v1/projects/{id}/device",
      [d](http::ResponseWriter& w, http::Request& r) {
        auto body = decode(w, r, {"udid"});
        if (!body) return;
        auto it = body->find("udid");
        if (it == body->end() || !(it->is_null() || it->is_string())) return invalid(w);
        std::optional<std::string> udid;
        if (it->is_string()) udid = it->get<std::string>();
        result(w, d->Projects->Set(request_context(r), r.path_value("id"), udid));
      },
      bodied);
}

}  // namespace morvalix::httpapi::deviceapi
