/*
 * Sets up libcurl handles, reuses them through a pool and runs transfers. A caller takes a handle,
 * sets its options with the Set functions, then calls Perform; the callbacks here feed the answer
 * into a Capture and end the transfer when the context is done. libcurl keeps bare pointers to the
 * body, capture and context, so these must stay in place until Perform returns.
 */
#include "server/internal/curlutil/curlutil.h"

#include <algorithm>

namespace morvalix::curlutil {

namespace {

// With cap 10 and 8 bytes held, a piece of 5 adds 2 and ends the transfer, because libcurl treats
// a short count as a write error; a piece of 2 just fits. The body must not start out longer than
// cap, since the subtraction is unsigned.
std::size_t on_capture(char* data, std::size_t size, std::size_t n, void* user) {
  auto* c = static_cast<Capture*>(user);
  const std::size_t len = size * n;
  if (c->body.size() + len > c->cap) {
    c->body.append(data, c->cap - c->body.size());
    c->over = true;
    return 0;  // the rest is never read
  }
  c->body.append(data, len);
  return len;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const Context*>(user)->done() ? 1 : 0;  // non-zero ends the transfer
}

}  // namespace

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool HeaderList::add(const std::string& line) {
  // On failure the old list is still valid, so list_ is replaced only on success and the
  // destructor can free it.
  curl_slist* next = curl_slist_append(list_, line.c_str());
  if (!next) return false;
  list_ = next;
  return true;
}

HandlePool::~HandlePool() {
  for (CURL* h : idle_) curl_easy_cleanup(h);
}

CURL* HandlePool::take() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      // The handle given back last goes out first. Setup is skipped, as it ran when the handle was
      // new.
      CURL* h = idle_.back();
      idle_.pop_back();
      return h;
    }
  }
  CURL* h = curl_easy_init();
  if (h && care_.setup) care_.setup(h);
  return h;
}

void HandlePool::give_back(CURL* h) {
  // Cleared before it joins the idle list, so another thread cannot take it with the last
  // transfer's options. A reset keeps open connections.
  if (care_.clear) {
    care_.clear(h);
  } else {
    curl_easy_reset(h);
  }
  std::lock_guard lock(mu_);
  idle_.push_back(h);
}

void SetBasics(CURL* h, const std::string& url) {
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
}

void SetBody(CURL* h, std::string_view body) {
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  // The size is given because the view need not end in a zero byte and may contain some.
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
}

void SetMethod(CURL* h, const std::string& method, std::string_view body) {
  if (method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    return;
  }
  // Setting a body alone would make libcurl send POST; the custom name keeps PUT or PATCH.
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") SetBody(h, body);
}

void SetTimeLimit(CURL* h, const Context& ctx, std::chrono::milliseconds limit) {
  if (auto d = ctx.deadline()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*d - Context::Clock::now());
    // A 30 s limit with 5 s left becomes 5000 ms; a deadline already past becomes 1 ms.
    limit = std::max(std::chrono::milliseconds(1), std::min(limit, left));
  }
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
}

void StopWhenDone(CURL* h, const Context& ctx) {
  // Without this libcurl does not call the progress function.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, const_cast<Context*>(&ctx));
}

void SetCapture(CURL* h, Capture& capture) {
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_capture);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &capture);
}

void SetExchange(CURL* h, const std::string& url, const Context& ctx, std::chrono::milliseconds limit,
                 Capture& answer) {
  SetBasics(h, url);
  SetTimeLimit(h, ctx, limit);
  SetCapture(h, answer);
  StopWhenDone(h, ctx);
}

CURLcode Perform(CURL* h, std::string& error) {
  char buf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, buf);
  const CURLcode rc = curl_easy_perform(h);
  // The buffer lives on this frame: the handle must not keep pointing at it.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  // On success error is left as it was, so check the returned code.
  if (rc != CURLE_OK) error = buf[0] != '\0' ? buf : curl_easy_strerror(rc);
  return rc;
}

}  // namespace morvalix::curlutil
