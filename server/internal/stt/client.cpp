#include <curl/curl.h>

#include <algorithm>
#include <mutex>

#include "server/internal/stt/stt.h"

namespace morvalix::stt {

namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Exchange {
  const Context* ctx = nullptr;
  std::string body;
  bool too_long = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const std::size_t len = size * n;
  if (ex->body.size() + len > kMaxAnswer) {
    ex->too_long = true;
    return 0;  // ends the transfer with CURLE_WRITE_ERROR
  }
  ex->body.append(data, len);
  return len;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // Non-zero aborts the transfer: the caller went away.
  return static_cast<Exchange*>(user)->ctx->done() ? 1 : 0;
}

// Frees the header list, whose Authorization line holds the key, on every path.
struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
  bool add(const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (!next) return false;
    list = next;
    return true;
  }
};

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
  global_init();
  if (base_url.ends_with('/')) base_url.pop_back();
  url_ = base_url + std::string(kTranscriptionsPath);
}

Client::~Client() {
  for (void* h : idle_) curl_easy_cleanup(static_cast<CURL*>(h));
}

void* Client::take_handle() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      void* h = idle_.back();
      idle_.pop_back();
      return h;
    }
  }
  return curl_easy_init();
}

void Client::give_back(void* handle) {
  // Reset drops the options (the key's header list among them) but keeps the
  // handle's open connection for the next request.
  curl_easy_reset(static_cast<CURL*>(handle));
  std::lock_guard lock(mu_);
  idle_.push_back(handle);
}

Result<std::string> Client::Transcribe(const Context& ctx, const Config& cfg, const Audio& audio) {
  const std::string body = EncodeRequest(cfg, audio);
  // Declared before the handle's return, so the handle lets go of them first.
  HeaderList headers;
  Exchange ex{.ctx = &ctx, .body = {}, .too_long = false};
  CURL* h = static_cast<CURL*>(take_handle());
  if (!h) return fail("stt request: cannot create a transfer");
  struct Return {
    Client* c;
    CURL* h;
    ~Return() { c->give_back(h); }
  } give{this, h};

  if (!headers.add("Authorization: Bearer " + cfg.Key) || !headers.add("Content-Type: application/json") ||
      !headers.add("Expect:")) {  // no wait for "100 Continue" before a large body
    return fail("stt request: cannot build headers");
  }
  auto limit = timeout_;
  if (auto d = ctx.deadline()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*d - Context::Clock::now());
    limit = std::max(std::chrono::milliseconds(1), std::min(limit, left));
  }
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h, CURLOPT_URL, url_.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ex);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);

  const CURLcode rc = curl_easy_perform(h);
  // The buffer lives on this frame: the handle must not keep pointing at it.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  if (rc != CURLE_OK) {
    if (rc == CURLE_ABORTED_BY_CALLBACK) return fail(upstream(ctx.err() ? ctx.err()->message() : "canceled"));
    if (ex.too_long) return fail(upstream("answer too long"));
    return fail(upstream(errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc)));
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status == 401 || status == 403) return fail(ErrAuth);
  if (status == 402) return fail(ErrCredits);
  if (status == 429) return fail(ErrRateLimited);
  if (status >= 300) return fail(upstream("status " + std::to_string(status)));
  const json::Value v = json::Value::parse(ex.body, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return fail(upstream("decode: invalid json"));
  auto text = v.find("text");
  if (text == v.end() || text->is_null()) return std::string();
  if (!text->is_string()) return fail(upstream("decode: text is not a string"));
  return text->get<std::string>();
}

}  // namespace morvalix::stt
