/*
 * Answers hook events and quota readings, taking each request through origin, bearer token and
 * body before the work itself. The head checks give the first two refusals early, and the handlers
 * repeat them before decoding. A prompt event returns recalled text, while other events become
 * transcript notes, after a recall reset in the case of compaction. A quota reading becomes an
 * event whose id is a hash of its payload, so that an unchanged reading is recognised and dropped.
 */
#include "server/internal/httpapi/terminalapi/hook/hook.h"

#include <openssl/evp.h>

#include "common/contract/payloads.h"
#include "common/json/json.h"
#include "common/log/log.h"
#include "common/text/text.h"
#include "server/internal/httpapi/reply/reply.h"

namespace morvalix::httpapi::terminalapi::hook {

namespace {

constexpr std::string_view kBearer = "Bearer ";
constexpr std::string_view kPromptEvent = "UserPromptSubmit";
constexpr std::string_view kCompactEvent = "PreCompact";
constexpr std::size_t kQuotaIdBytes = 12;

// An empty result stands for a missing header, another scheme or nothing after the scheme; callers
// refuse it without a session lookup.
std::string bearer(const http::Request& r) {
  auto v = r.headers.get("Authorization");
  if (!v || !v->starts_with(kBearer)) return "";
  return v->substr(kBearer.size());
}

struct HookRequest {
  std::string session_id;
  std::string transcript_path;
  std::string hook_event_name;
  std::string prompt;
};

// The hook body's members; unknown ones are ignored, a listed one of
// another type fails the decoding.
Result<HookRequest> readHook(const json::Value& v) {
  // A JSON null body counts as a hook with every member empty, so it goes on as an event with no
  // name.
  if (v.is_null()) return HookRequest{};
  if (!v.is_object()) return fail(Error("hook request: not an object"));
  HookRequest h;
  for (auto [name, field] : {std::pair{"session_id", &h.session_id}, std::pair{"transcript_path", &h.transcript_path},
                             std::pair{"hook_event_name", &h.hook_event_name}, std::pair{"prompt", &h.prompt}}) {
    auto it = v.find(name);
    if (it == v.end() || it->is_null()) continue;
    if (!it->is_string()) return fail(Error(std::string("hook request: ") + name + " is not a string"));
    *field = it->get<std::string>();
  }
  return h;
}

void promptContext(http::ResponseWriter& w, const std::string& text) {
  json::Writer jw;
  jw.begin_object().key("hookSpecificOutput").begin_object();
  jw.member("hookEventName", kPromptEvent).member("additionalContext", text);
  jw.end_object().end_object();
  reply::JSONText(w, 200, jw.str());
}

// A member of the wrong type sets bad, which the caller turns into a 400, while a missing window
// or unusable percentage just returns nothing. The flag is never cleared here, so one check after
// several calls is enough.
std::optional<contract::QuotaWindow> window(const json::Value& limits, const char* id, bool& bad) {
  auto it = limits.find(id);
  if (it == limits.end() || it->is_null()) return std::nullopt;
  if (!it->is_object()) {
    bad = true;
    return std::nullopt;
  }
  const json::Value& w = *it;
  std::optional<double> pct;
  if (auto p = w.find("used_percentage"); p != w.end() && !p->is_null()) {
    if (!p->is_number()) {
      bad = true;
      return std::nullopt;
    }
    pct = p->get<double>();
  }
  std::optional<std::string> resets;
  if (auto r = w.find("resets_at"); r != w.end() && !r->is_null()) {
    if (r->is_number()) {
      const double s = r->get<double>();
      // Whole seconds since the epoch, any fraction cut off. Zero or less, like text that does not
      // parse below, leaves out the reset time without dropping the window.
      if (s > 0) resets = timefmt::utc_fixed(timefmt::Time(std::chrono::seconds(static_cast<std::int64_t>(s))), 0);
    } else if (r->is_string()) {
      if (auto t = timefmt::parse_rfc3339(r->get<std::string>())) resets = timefmt::rfc3339_nano(*t);
    } else {
      bad = true;
      return std::nullopt;
    }
  }
  // A percentage outside 0..100 is a status line's glitch, not a reading.
  if (!pct || *pct < 0 || *pct > 100) return std::nullopt;
  contract::QuotaWindow q;
  q.id = id;
  q.used_ratio = *pct / 100;
  q.resets_at = resets;
  return q;
}

// The id depends on the payload alone, not on the time, so equal readings share an id. Twelve
// digest bytes give 24 hex digits after the prefix.
std::string quotaID(std::string_view payload) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(payload.data(), payload.size(), digest, &len, EVP_sha256(), nullptr);
  return "terminal-quota:" + text::lower_hex(digest, std::min<unsigned int>(len, kQuotaIdBytes));
}

}  // namespace

namespace {

// Both routes take bodies up to one byte over the decoder's limit, so a
// longer one is the decoder's 400 rather than the HTTP core's 413.
constexpr std::size_t kMaxHookBody = reply::kMaxBody + 1;

// The head check of a route whose caller `known` tells from its token: the
// same refusals as the handler, in its order, before any body byte is read.
template <class Known>
http::HeadCheck head(Known known) {
  return [known = std::move(known)](http::ResponseWriter& w, http::Request& r) -> std::optional<std::size_t> {
    // Tested first, so a request with both a valid token and an Origin still gets 403.
    if (r.headers.has("Origin")) {
      reply::Code(w, 403, "origin_forbidden");
      return std::nullopt;
    }
    const std::string token = bearer(r);
    if (token.empty() || !known(token)) {
      reply::Code(w, 401, "auth_invalid");
      return std::nullopt;
    }
    r.authorized = true;
    return kMaxHookBody;
  };
}

}  // namespace

http::HeadCheck HookHead(const Sessions& sessions) {
  return head([&sessions](std::string_view token) { return sessions.AgentTerminal(token).has_value(); });
}

// Narrower than the hook's check: a token that passes there is refused here unless it belongs to a
// Claude session.
http::HeadCheck QuotaHead(const Sessions& sessions) {
  return head([&sessions](std::string_view token) { return sessions.ClaudeSession(token); });
}

http::Handler Hook(const Sessions& sessions, Transcripts& transcripts, Recall& recall) {
  return [&sessions, &transcripts, &recall](http::ResponseWriter& w, http::Request& r) {
    const std::string token = bearer(r);
    std::optional<Terminal> term;
    // The lookup runs before the Origin test, but its result is used only afterwards, so an Origin
    // gives 403 whatever the token.
    if (!token.empty()) term = sessions.AgentTerminal(token);
    if (r.headers.has("Origin")) return reply::Code(w, 403, "origin_forbidden");
    if (!term) return reply::Code(w, 401, "auth_invalid");
    auto body = reply::Decode(w, r);
    if (!body) return reply::Code(w, 400, "invalid_request");
    auto h = readHook(*body);
    if (!h) return reply::Code(w, 400, "invalid_request");
    const Context ctx = Context().with_stop(r.stop);
    const terminalmemory::Note note{term->project_id, term->cli, h->session_id, h->transcript_path,
                                    h->hook_event_name};
    if (h->hook_event_name == kPromptEvent) {
      // A prompt is answered whatever becomes of its transcript.
      if (!h->transcript_path.empty()) (void)transcripts.Notify(ctx, note);
      auto text = recall.Prompt(ctx, term->project_id, term->session_id, h->prompt);
      if (!text) {
        log::warn("terminal recall", {{"err", text.error()}});
        return w.write_header(204);
      }
      if (text->empty()) return w.write_header(204);
      return promptContext(w, *text);
    }
    Result<void> done;
    // The reset comes before the note, and its failure skips the note and answers 500. For other
    // events done starts out as success.
    if (h->hook_event_name == kCompactEvent) done = recall.Compacted(ctx, term->session_id);
    if (done) done = transcripts.Notify(ctx, note);
    if (!done) {
      if (done.error().is(terminalmemory::ErrTranscript)) {
        return reply::Code(w, 400, terminalmemory::ErrTranscript.text);
      }
      return reply::Code(w, 500, "store_unavailable");
    }
    w.write_header(204);
  };
}

void Quota::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  if (r.headers.has("Origin")) return reply::Code(w, 403, "origin_forbidden");
  const std::string token = bearer(r);
  if (token.empty() || !sessions_.ClaudeSession(token)) return reply::Code(w, 401, "auth_invalid");
  auto body = reply::Decode(w, r);
  if (!body || !(body->is_object() || body->is_null())) return reply::Code(w, 400, "invalid_request");
  contract::Quota q;
  q.provider = "claude";
  bool bad = false;
  if (body->is_object()) {
    if (auto it = body->find("rate_limits"); it != body->end() && !it->is_null()) {
      if (!it->is_object()) return reply::Code(w, 400, "invalid_request");
      // The fixed order of ids keeps the payload, and so the event id, independent of the member
      // order in the body.
      for (const char* id : {"five_hour", "seven_day"}) {
        if (auto win = window(*it, id, bad)) q.windows.push_back(std::move(*win));
      }
    }
  }
  // Tested after both windows, so one malformed window refuses the body even if the other was
  // good.
  if (bad) return reply::Code(w, 400, "invalid_request");
  if (q.windows.empty()) return w.write_header(204);
  auto event = contract::make_event(q, contract::Side::server);
  contract::Envelope e;
  e.schema_version = 1;
  e.event_id = quotaID(event.payload);
  e.type = event.type;
  e.occurred_at = contract::server_time(now_());
  e.payload = event.payload;
  // Held across the observer call: otherwise two threads with the same reading could both pass the
  // comparison and store it twice. Only the last id is kept, so readings A, B, A call the observer
  // three times.
  std::lock_guard lock(mu_);
  if (lastStored_[q.provider] == e.event_id) return w.write_header(204);
  if (auto stored = observe_(e); !stored) {
    log::warn("terminal quota", {{"err", stored.error()}});
    return reply::Code(w, 500, "store_unavailable");
  }
  // Set only after success, so the same reading can be tried again when storing failed.
  lastStored_[q.provider] = e.event_id;
  w.write_header(204);
}

}  // namespace morvalix::httpapi::terminalapi::hook
