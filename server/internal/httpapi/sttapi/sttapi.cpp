/*
 * Serves the speech-to-text settings and the transcription route on top of the speech service.
 * Bodies are turned into an update or an audio value first, and any failure there is answered as a
 * plain 400 without the reason. Errors from the service itself go through one mapping that picks
 * the status and code. The settings routes answer with the status the service returns, so a client
 * sees the result of its change at once.
 */
#include "server/internal/httpapi/sttapi/sttapi.h"

#include "common/jsonread/parse.h"
#include "common/jsonread/strict.h"
#include "common/keychain/keychain.h"
#include "common/log/log.h"
#include "server/internal/httpapi/reply/reply.h"

namespace morvalix::httpapi::sttapi {

namespace {

// The checks run from top to bottom and the first match answers. Whatever matches none of them is
// logged as an error and reported as a settings failure with 500, so a new kind of service error
// needs its own line above that.
void fail_reply(http::ResponseWriter& w, const Error& err) {
  if (err.is(keychain::ErrInvalid)) return reply::Code(w, 400, "invalid_request");
  if (err.is(stt::ErrNotConfigured)) return reply::Code(w, 409, "stt_not_configured");
  if (err.is(stt::ErrAuth)) return reply::Code(w, 502, "stt_key_rejected");
  if (err.is(stt::ErrCredits)) return reply::Code(w, 402, "stt_credits_exhausted");
  if (err.is(stt::ErrRateLimited)) return reply::Code(w, 429, "stt_rate_limited");
  // The texts below never hold the key: the client's and the store's errors
  // name statuses, files and the bus, nothing sent.
  if (err.is(stt::ErrUpstream)) {
    log::warn("stt transcription failed", {{"err", err}});
    return reply::Code(w, 502, "stt_upstream_error");
  }
  if (err.is(keychain::ErrUnavailable)) return reply::Code(w, 503, "keychain_unavailable");
  log::error("stt settings", {{"err", err}});
  reply::Code(w, 500, "stt_config_invalid");
}

// A member that must be a string when present; null reads as absent. The
// value is moved out of the document.
template <class J>
Result<std::optional<std::string>> optional_string(J& v, const char* name) {
  auto it = v.find(name);
  if (it == v.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return fail(std::string(name) + " is not a string");
  // get_ref yields the string inside the document, so the move takes its buffer instead of copying
  // what may be megabytes of audio. The document's member must not be read again afterwards.
  return std::optional<std::string>{std::move(it->template get_ref<std::string&>())};
}

Result<stt::Update> decode_update(http::ResponseWriter& w, const http::Request& r) {
  auto v = reply::Decode(w, r);
  if (!v) return fail(v.error());
  if (!v->is_object()) return fail("not an object");
  auto key = optional_string(*v, "key");
  if (!key) return fail(key.error());
  auto model = optional_string(*v, "model");
  if (!model) return fail(model.error());
  // An absent or null member arrives as an empty optional, while "" arrives as a set but empty
  // string; the service needs that difference to tell unchanged from cleared.
  return stt::Update{.Key = std::move(*key), .Model = std::move(*model)};
}

Result<stt::Audio> decode_audio(const http::Request& r) {
  // The strict reader: exactly one value, no key twice, bounded nesting; it
  // steps over the long run of plain base64 a word at a time.
  if (auto clean = jsonread::check_text(r.body, reply::kMaxBodyDepth); !clean) return fail(clean.error());
  auto parsed = jsonread::parse(r.body, {.max_depth = reply::kMaxBodyDepth});
  if (!parsed) return fail(parsed.error());
  json::Ordered& v = *parsed;
  if (!v.is_object()) return fail("not an object");
  stt::Audio a;
  // Pairs a member name with the field it fills. The pointers lead into a, which outlives the
  // table.
  const std::pair<const char*, std::string*> members[] = {
      {"data", &a.Data}, {"format", &a.Format}, {"language", &a.Language}};
  for (const auto& [name, into] : members) {
    auto s = optional_string(v, name);
    if (!s) return fail(s.error());
    // The outer result is known to be good here; the inner optional says whether the member was
    // there. An absent language leaves the field as "".
    if (*s) *into = std::move(**s);
  }
  // An empty string counts as missing: {"data":"","format":"wav"} is refused just like a body
  // without data. Only language may be left out.
  if (a.Data.empty() || a.Format.empty()) return fail("data and format are required");
  return a;
}

}  // namespace

void Routes(http::Mux& mux, std::shared_ptr<stt::Service> service) {
  // Without a service no route is registered at all, so the handlers below can use the pointer
  // unchecked.
  if (!service) return;
  mux.handle("GET /v1/settings/stt", [service](http::ResponseWriter& w, http::Request&) {
    auto s = service->Status();
    if (!s) return fail_reply(w, s.error());
    reply::JSON(w, 200, *s);
  });
  mux.handle("PUT /v1/settings/stt", [service](http::ResponseWriter& w, http::Request& r) {
    auto u = decode_update(w, r);
    if (!u) return reply::Code(w, 400, "invalid_request");
    auto s = service->Apply(*u);
    if (!s) return fail_reply(w, s.error());
    reply::JSON(w, 200, *s);
  });
  // The larger body limit is given for this route alone. Base64 spends four characters on three
  // bytes, so 32 MiB of body carries a little under 24 MiB of audio.
  mux.handle(
      "POST /v1/stt/transcriptions",
      [service](http::ResponseWriter& w, http::Request& r) {
        auto audio = decode_audio(r);
        if (!audio) return reply::Code(w, 400, "invalid_request");
        auto text = service->Transcribe(Context().with_stop(r.stop), *audio);
        if (!text) return fail_reply(w, text.error());
        json::Writer jw;
        jw.begin_object().member("text", *text).end_object();
        reply::JSONText(w, 200, jw.str());
      },
      http::max_body(kMaxTranscriptionBody));
}

}  // namespace morvalix::httpapi::sttapi
