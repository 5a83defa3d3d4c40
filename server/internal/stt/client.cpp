/*
 * Sends one recording to the transcription endpoint as a JSON POST and turns the answer into text
 * or an error. Transcribe borrows a pooled curl handle, performs the transfer, then judges in
 * order the transfer result, the HTTP status and the body, so a body is parsed only for a status
 * below 300.
 */
#include "server/internal/curlutil/curlutil.h"
#include "server/internal/stt/stt.h"

namespace morvalix::stt {

namespace {

// Keeps the detail in the message and still matches ErrUpstream, for example "stt upstream error:
// status 500".
Error upstream(std::string_view detail) {
  return Error(std::string(ErrUpstream.text) + ": " + std::string(detail)).also(ErrUpstream);
}

}  // namespace

std::string EncodeRequest(const Config& cfg, const Audio& audio) {
  json::Writer w;
  w.begin_object().member("model", cfg.Model);
  w.key("input_audio").begin_object().member("data", audio.Data).member("format", audio.Format).end_object();
  if (!audio.Language.empty()) w.member("language", audio.Language);
  w.end_object();
  return w.take();
}

Client::Client(std::string base_url, std::chrono::milliseconds timeout) : timeout_(timeout) {
  // The path starts with a slash, so one at the end of the base would double it.
  if (base_url.ends_with('/')) base_url.pop_back();
  url_ = base_url + std::string(kTranscriptionsPath);
}

Result<std::string> Client::Transcribe(const Context& ctx, const Config& cfg, const Audio& audio) {
  const std::string body = EncodeRequest(cfg, audio);
  // Declared before the handle, so the handle lets go of them first when it
  // goes back to the pool (the reset drops the key's header list).
  curlutil::HeaderList headers;
  curlutil::Capture answer{.cap = kMaxAnswer, .body = {}, .over = false};
  curlutil::PooledHandle handle(pool_);
  if (!handle) return fail("stt request: cannot create a transfer");
  CURL* h = handle.get();

  if (!headers.add("Authorization: Bearer " + cfg.Key) || !headers.add("Content-Type: application/json") ||
      !headers.add("Expect:")) {  // no wait for "100 Continue" before a large body
    return fail("stt request: cannot build headers");
  }
  curlutil::SetExchange(h, url_, ctx, timeout_, answer);
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curlutil::SetBody(h, body);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

  std::string error;
  const CURLcode rc = curlutil::Perform(h, error);
  if (rc != CURLE_OK) {
    // The context's own message is used if it has ended, otherwise "canceled".
    if (rc == CURLE_ABORTED_BY_CALLBACK) return fail(upstream(ctx.err() ? ctx.err()->message() : "canceled"));
    // Asked before the general case, so an answer over the cap is reported as such and not by
    // curl's text.
    if (answer.over) return fail(upstream("answer too long"));
    return fail(upstream(error));
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status == 401 || status == 403) return fail(ErrAuth);
  if (status == 402) return fail(ErrCredits);
  if (status == 429) return fail(ErrRateLimited);
  if (status >= 300) return fail(upstream("status " + std::to_string(status)));
  // The last argument turns exceptions off; bad input comes back as a discarded value.
  const json::Value v = json::Value::parse(answer.body, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return fail(upstream("decode: invalid json"));
  auto text = v.find("text");
  // A missing or null text counts as an empty transcript, not as a failure.
  if (text == v.end() || text->is_null()) return std::string();
  if (!text->is_string()) return fail(upstream("decode: text is not a string"));
  return text->get<std::string>();
}

}  // namespace morvalix::stt
