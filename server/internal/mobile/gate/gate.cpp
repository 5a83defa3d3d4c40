/*
 * Stands between the phone and the server: it decides which requests are let in, answers some
 * itself and hands the rest to the API, feed, terminal or media handlers. serve checks origin,
 * Tailscale login, method and path form before the mux chooses a route. Routes added through
 * device then need a bearer token that authenticates together with that login; hello and the two
 * pairing routes do without one. Some forwarded routes also check the body or cursor first, so
 * that the phone gets less than the API itself offers. The routes are set up once, in the
 * constructor, from the parts that Options provides.
 */
#include "server/internal/mobile/gate/gate.h"

#include <charconv>
#include <memory>
#include <set>

#include "common/jsonread/parse.h"
#include "common/text/text.h"
#include "server/internal/httpapi/reply/reply.h"
#include "server/internal/store/threadstore/store.h"

namespace morvalix::mobile::gate {

namespace reply = httpapi::reply;

namespace {

using DeviceHandler = std::function<void(http::ResponseWriter&, http::Request&, const devices::Device&)>;

// Joins the request's stop signal to its context, for the device and thread lookups made here.
// Forwarded handlers get the request itself instead.
Context context_of(const http::Request& r) { return r.context.with_stop(r.stop); }

void not_found(http::ResponseWriter& w) { reply::Code(w, 404, "not_found"); }

// Errors of device authentication, PutPush and Revoke.
void device_error(http::ResponseWriter& w, const Error& err) {
  // A login mismatch is 403, while a token that is unknown or revoked is 401, with separate codes
  // so that the phone can tell them apart. Whatever matches none of these goes to the general
  // store mapping.
  if (err.is(devices::ErrMismatch)) return reply::Code(w, 403, "tailscale_mismatch");
  if (err.is(devices::ErrUnknown)) return reply::Code(w, 401, "device_unknown");
  if (err.is(devices::ErrRevoked)) return reply::Code(w, 401, "device_revoked");
  reply::StoreError(w, err);
}

void pairing_error(http::ResponseWriter& w, const Error& err) {
  if (err.is(pairing::ErrBusy)) return reply::Code(w, 409, "pairing_busy");
  if (err.is(pairing::ErrNotFound)) return reply::Code(w, 404, "pairing_not_found");
  if (err.is(pairing::ErrMismatch)) return reply::Code(w, 403, "tailscale_mismatch");
  if (err.is(pairing::ErrInvalid)) return reply::Code(w, 400, "invalid_request");
  reply::StoreError(w, err);
}

// Go's path.Clean, which the check compares the path against: a path that
// changes under it (a trailing "/", "//", "." or "..") is refused.
std::string clean_path(std::string_view p) {
  // Collects the segments that count and joins them again: "/m/v1/../x/" keeps m, drops v1 at the
  // "..", keeps x and gives "/m/x". The views point into p, so they are used only within this
  // call.
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < p.size()) {
    while (i < p.size() && p[i] == '/') ++i;
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    i = j;
    // An empty segment arises only when the path ends in slashes, since the loop above skips all
    // the others.
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // A ".." with nothing before it is dropped, so the result cannot climb above the root.
      if (!out.empty()) out.pop_back();
      continue;
    }
    out.push_back(seg);
  }
  std::string clean;
  for (auto seg : out) {
    clean += '/';
    clean += seg;
  }
  // The result begins with "/" in every case, so an empty path or one without a leading slash
  // differs from its clean form and is refused too.
  return clean.empty() ? "/" : clean;
}

bool origin_allowed(const http::Request& r) {
  const auto origins = r.headers.values("Origin");
  if (origins.empty()) return true;
  return r.method == "GET" && r.path == "/m/v1/terminals" && origins.size() == 1 &&
         origins[0] == "https://" + r.headers.get("Host").value_or("");
}

// A positive base-10 signed 64-bit integer.
bool positive_cursor(std::string_view s) {
  // from_chars does not accept a plus sign, so one is removed first. "+7" is then valid, "+" alone
  // is empty, "+-7" parses as -7 and fails the test for v > 0, and "7x" fails because parsing
  // stops before the end.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return !s.empty() && ec == std::errc() && end == s.data() + s.size() && v > 0;
}

// The body as one JSON object, or nothing.
std::optional<json::Ordered> body_object(std::string_view body) {
  auto parsed = jsonread::parse(body, {});
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

// A member that must be a text when present; null reads as absent.
template <class J>
bool text_member(const J& obj, const char* key, std::string& out) {
  // Leaves out untouched when the member is absent or null, so callers pass in an empty string and
  // cannot tell these cases from an empty text. False means only that the member has another type.
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->template get<std::string>();
  return true;
}

// The first JSON value of the body as a record: an object, or null.
std::optional<json::Value> decode_record(http::ResponseWriter& w, const http::Request& r) {
  auto v = reply::Decode(w, r);
  if (!v) return std::nullopt;
  // A null body becomes an empty record, so its members simply count as absent. Anything else that
  // is not an object gives nothing, which callers answer with 400. The request is const here, so
  // its body is still whole when it is forwarded.
  if (v->is_null()) return json::Value::object();
  if (!v->is_object()) return std::nullopt;
  return std::move(*v);
}

bool valid_push_text(std::string_view s) {
  // The limit of 120 counts characters and not bytes, so accented or non-Latin texts are not cut
  // short.
  if (text::trim_space(s).empty() || text::rune_count(s) > 120) return false;
  for (std::size_t i = 0; i < s.size();) {
    const auto rune = text::decode_rune(s, i);
    // The text must stay on one line, so the Unicode line breaks are refused along with CR and LF.
    switch (rune.cp) {
      case U'\r':
      case U'\n':
      case U'\v':
      case U'\f':
      case U'\u0085':
      case U'\u2028':
      case U'\u2029':
        return false;
      default:
        break;
    }
    // Moves on by the whole character: U+2028, for example, takes three bytes in UTF-8 and would
    // not be recognised byte by byte.
    i += static_cast<std::size_t>(rune.len);
  }
  return true;
}

class Gate {
 public:
  // o_ has to be filled before routes runs, because routes looks at it to decide which paths
  // exist. The handlers capture this, so a Gate must not be copied or moved afterwards.
  explicit Gate(Options opts) : o_(std::move(opts)) { routes(); }

  void serve(http::ResponseWriter& w, http::Request& r) {
    // These checks come before routing, so they hold for unknown paths as well. Only the hello
    // path is exempt from the login.
    if (!origin_allowed(r)) return reply::Code(w, 403, "origin_forbidden");
    if (r.path != "/m/v1/hello" && Login(r).empty()) return reply::Code(w, 403, "tailscale_required");
    if (r.method == "HEAD") return not_found(w);
    const std::string raw = r.target.substr(0, r.target.find('?'));
    // Both the parsed path and the path as sent must already be clean. The request is refused
    // rather than redirected, so what the mux matches is what the phone asked for.
    if (clean_path(r.path) != r.path || clean_path(raw) != raw) return not_found(w);
    mux_.serve(w, r);
  }

 private:
  void routes() {
    // Catches whatever no other pattern takes, including the paths of optional parts that were not
    // provided.
    mux_.handle("/", [](http::ResponseWriter& w, http::Request&) { not_found(w); });
    mux_.handle("GET /m/v1/hello", [this](http::ResponseWriter& w, http::Request&) {
      json::Writer jw;
      jw.begin_object().member("api", 1).member("server_version", o_.Version).member("name", o_.Name).end_object();
      reply::JSONText(w, 200, jw.str());
    });
    mux_.handle("POST /m/v1/pair", [this](http::ResponseWriter& w, http::Request& r) { start_pair(w, r); });
    mux_.handle("GET /m/v1/pair/{id}", [this](http::ResponseWriter& w, http::Request& r) {
      // The login goes along with the id, so that a poll under another login can be refused with
      // tailscale_mismatch.
      auto got = o_.Pairing->Poll(r.path_value("id"), Login(r));
      if (!got) return pairing_error(w, got.error());
      reply::JSON(w, 200, *got);
    });
    if (o_.Feed) {
      for (const char* p : {"GET /m/v1/inbox", "GET /m/v1/threads/{id}/events"}) {
        device(p, [this](http::ResponseWriter& w, http::Request& r, const devices::Device&) { o_.Feed(w, r); });
      }
    }
    if (o_.Terminals) {
      device("GET /m/v1/terminals", [this](http::ResponseWriter& w, http::Request& r, const devices::Device& d) {
        // Passes on the id of the authenticated device, not one that the phone states in its
        // request.
        o_.Terminals->ServePhone(w, r, d.ID);
      });
    }
    if (o_.Attention) {
      device("GET /m/v1/terminals/attention", [this](http::ResponseWriter& w, http::Request&, const devices::Device&) {
        json::Ordered list = json::Ordered::array();
        // The reader returns its list by value, and the loop keeps that list alive, so the items
        // can be moved out of it.
        for (auto& item : o_.Attention->Attention()) list.push_back(std::move(item));
        reply::JSON(w, 200, json::Ordered{{"terminals", std::move(list)}});
      });
    }
    if (o_.Media) {
      device("GET /m/v1/marketing/posts/{pid}/media/{n}",
             [this](http::ResponseWriter& w, http::Request& r, const devices::Device&) { o_.Media(w, r); });
    }
    device("PUT /m/v1/push-token", [this](http::ResponseWriter& w, http::Request& r, const devices::Device& d) {
      PushBody body;
      // The size is tested first, so an oversized body is never parsed. Both failures give the
      // same code.
      if (r.body.size() > reply::kMaxBody || !ParsePushBody(r.body, body)) {
        return reply::Code(w, 400, "push_token_invalid");
      }
      if (auto put = o_.Devices->PutPush(context_of(r), d.ID, body.token, body.texts); !put) {
        return device_error(w, put.error());
      }
      w.write_header(204);
    });
    device("DELETE /m/v1/device", [this](http::ResponseWriter& w, http::Request& r, const devices::Device& d) {
      // The id comes from the token, so a phone can revoke only itself.
      if (auto done = o_.Devices->Revoke(context_of(r), d.ID); !done) return device_error(w, done.error());
      w.write_header(204);
    });
    forwarded();
  }

  void forwarded() {
    auto pass = [this](http::ResponseWriter& w, http::Request& r, const devices::Device&) { o_.API(w, r); };
    // This is a closed list: an API route that is not named here, or registered separately below,
    // stays out of the phone's reach. The requests are passed on unchanged.
    for (const char* p : {"GET /v1/quota", "GET /v1/projects", "GET /v1/threads", "GET /v1/threads/{id}",
                          "GET /v1/providers", "GET /v1/plans", "GET /v1/threads/{id}/plans", "POST /v1/runs",
                          "POST /v1/runs/{id}/cancel", "PUT /v1/threads/{id}/seen", "POST /v1/plans/{id}/decisions",
                          "POST /v1/plans/{id}/decide", "POST /v1/plans/{id}/messages",
                          "GET /v1/marketing/posts/{pid}", "POST /v1/marketing/posts/{pid}/reject"}) {
      device(p, pass);
    }
    // A phone resumes the stream only from a cursor it has seen, never
    // from the beginning.
    device("GET /v1/events", [this](http::ResponseWriter& w, http::Request& r, const devices::Device&) {
      // The header wins, and the query counts only when the header is empty. A bad header is
      // therefore refused even if the query holds a good cursor.
      std::string cursor = r.headers.get("Last-Event-ID").value_or("");
      if (cursor.empty()) cursor = r.query("cursor");
      if (!positive_cursor(cursor)) return reply::Code(w, 400, "cursor_required");
      o_.API(w, r);
    });
    device("PUT /v1/threads/{id}", [this](http::ResponseWriter& w, http::Request& r, const devices::Device&) {
      create_thread(w, r);
    });
    device("POST /v1/runs/{run}/permissions/{req}",
           [this](http::ResponseWriter& w, http::Request& r, const devices::Device&) {
             auto rec = decode_record(w, r);
             std::string decision;
             if (!rec || !text_member(*rec, "decision", decision)) return reply::Code(w, 400, "invalid_request");
             // A missing decision is an empty text and ends here with 403, while a decision of the
             // wrong type has already been answered with 400.
             if (decision != "allow" && decision != "deny") return reply::Code(w, 403, "decision_forbidden");
             o_.API(w, r);
           });
    // Approval now only: the phone cannot schedule a post.
    device("POST /v1/marketing/posts/{pid}/approve",
           [this](http::ResponseWriter& w, http::Request& r, const devices::Device&) {
             auto obj = r.body.size() > reply::kMaxBody ? std::nullopt : body_object(r.body);
             // Accepts exactly one form, an object whose single member scheduled_at is null. An
             // empty object fails too, so the phone has to state that it means now. The order
             // matters: obj is tested before it is read, and the member's presence before its
             // value.
             if (!obj || obj->size() != 1 || !obj->contains("scheduled_at") || !(*obj)["scheduled_at"].is_null()) {
               return reply::Code(w, 400, "schedule_forbidden");
             }
             o_.API(w, r);
           });
  }

  // The phone may create a thread under an id of its choice, never change
  // one. The check here answers the common case; the API's own write,
  // marked create-only, refuses a thread that appeared in between.
  void create_thread(http::ResponseWriter& w, http::Request& r) {
    auto exists = o_.Threads->ThreadExists(context_of(r), r.path_value("id"));
    if (!exists) return reply::StoreError(w, exists.error());
    // Comes before the body is read, so an existing thread is answered with 403 even when the body
    // is malformed.
    if (*exists) return reply::Code(w, 403, "thread_exists");
    auto rec = decode_record(w, r);
    std::string access;
    if (!rec || !text_member(*rec, "access", access)) return reply::Code(w, 400, "invalid_request");
    // The phone may not choose the access of a thread: absent, null and empty pass, any other text
    // is refused.
    if (!access.empty()) return reply::Code(w, 403, "access_forbidden");
    // Must happen before the call below, since the mark travels to the write inside the request's
    // context.
    r.context = store::threadstore::CreateOnly(r.context);
    o_.API(w, r);
  }

  void start_pair(http::ResponseWriter& w, http::Request& r) {
    auto rec = decode_record(w, r);
    std::string name;
    if (!rec || !text_member(*rec, "device_name", name)) return reply::Code(w, 400, "invalid_request");
    // A missing device_name arrives here as an empty text; whether that is acceptable is left to
    // Start, whose ErrInvalid becomes 400.
    auto pair = o_.Pairing->Start(name, Login(r));
    if (!pair) return pairing_error(w, pair.error());
    reply::JSON(w, 201, *pair);
  }

  // Wraps a handler so that it runs only with an authenticated device. h is taken by value and
  // moved in, so every route owns its copy.
  void device(std::string_view pattern, DeviceHandler h) {
    mux_.handle(pattern, [this, h = std::move(h)](http::ResponseWriter& w, http::Request& r) {
      const std::string auth = r.headers.get("Authorization").value_or("");
      constexpr std::string_view kScheme = "Bearer ";
      // The scheme must match exactly, with one space. "Bearer " alone is 7 characters long and is
      // refused as having no token, with the same code as a missing header.
      if (auth.size() <= kScheme.size() || auth.compare(0, kScheme.size(), kScheme) != 0) {
        return reply::Code(w, 401, "device_unknown");
      }
      // The login cannot be empty here, because serve has already refused such requests.
      auto d = o_.Devices->Authenticate(context_of(r), auth.substr(kScheme.size()), Login(r));
      if (!d) return device_error(w, d.error());
      h(w, r, *d);
    });
  }

  Options o_;
  http::Mux mux_;
};

}  // namespace

std::string Login(const http::Request& r) {
  const auto values = r.headers.values("Tailscale-User-Login");
  // Repeated headers count as no login at all, rather than one of them being picked.
  if (values.size() != 1) return "";
  return std::string(text::trim_space(values[0]));
}

// Fills out as it goes, so after a false result its content must not be used. A member other than
// token and texts refuses the whole body.
bool ParsePushBody(std::string_view body, PushBody& out) {
  auto obj = body_object(body);
  if (!obj) return false;
  for (auto it = obj->begin(); it != obj->end(); ++it) {
    if (it.key() != "token" && it.key() != "texts") return false;
  }
  auto token = obj->find("token");
  if (token == obj->end() || !token->is_string()) return false;
  out.token = token->get<std::string>();
  out.texts.clear();
  if (auto texts = obj->find("texts"); texts != obj->end() && !texts->is_null()) {
    if (!texts->is_object()) return false;
    for (auto it = texts->begin(); it != texts->end(); ++it) {
      if (!it->is_string()) return false;
      out.texts[it.key()] = it->get<std::string>();
    }
  }
  // With an empty token the texts need only be strings; their content and kinds are not checked.
  if (out.token.empty()) return true;
  // The long and the short form of an Expo push token.
  const bool prefixed = out.token.starts_with("ExponentPushToken[") || out.token.starts_with("ExpoPushToken[");
  if (text::rune_count(out.token) > 200 || !out.token.ends_with("]") || !prefixed) return false;
  static const std::set<std::string> kKinds = {"approval", "input", "question", "decision", "done", "turn"};
  std::set<std::string> kinds;
  for (const auto& [kind, text] : out.texts) {
    if (!valid_push_text(text)) return false;
    kinds.insert(kind);
  }
  // "post" may be present or not: once it is erased, the six required kinds must remain exactly. A
  // set without "turn" fails, and so does one with an extra kind.
  kinds.erase("post");
  return kinds == kKinds;
}

http::Handler New(Options opts) {
  // The handler is copyable, so its copies share one Gate, which keeps a fixed address for the
  // routes that captured it and lives as long as the last copy.
  auto g = std::make_shared<Gate>(std::move(opts));
  return [g](http::ResponseWriter& w, http::Request& r) { g->serve(w, r); };
}

}  // namespace morvalix::mobile::gate
