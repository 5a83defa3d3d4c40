#include <sstream>

#include <fmt/format.h>

#include "server/internal/curlutil/curlutil.h"
#include "server/internal/plugins/catalog/catalog.h"

namespace morvalix::plugins::catalog {

namespace {

struct Exchange {
  const Context* ctx = nullptr;
  std::string body;
  bool cut = false;  // the answer went past kMaxAnswer
};

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const std::size_t len = size * n;
  if (ex->body.size() + len > kMaxAnswer) {
    ex->body.append(data, kMaxAnswer - ex->body.size());
    ex->cut = true;
    return 0;  // the rest is never read
  }
  ex->body.append(data, len);
  return len;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Exchange*>(user)->ctx->done() ? 1 : 0;
}

Error unavailable(std::string_view why) {
  return Error(fmt::format("{}: {}", ErrUnavailable.text, why)).also(ErrUnavailable);
}

// The first JSON value of the text; what follows it is not read.
Result<json::Value> first_value(const std::string& text) {
  std::istringstream in(text);
  json::Value v;
  try {
    in >> v;
  } catch (const json::Value::exception& e) {
    return fail(unavailable(e.what()));
  }
  return v;
}

}  // namespace

Result<void> Client::call(const Context& ctx, std::string_view method, const std::string& url,
                          const std::string& token, const std::optional<json::Value>& body, json::Value& out) const {
  std::string payload;
  if (body) {
    try {
      payload = body->dump();
    } catch (const json::Value::exception& e) {
      return fail(std::string("encode request: ") + e.what());
    }
  }
  curlutil::GlobalInit();
  // The header list holds the token: freed on every path, after the handle.
  curlutil::HeaderList headers;
  if (!headers.add("Authorization: Bearer " + token) || !headers.add("Content-Type: application/json") ||
      !headers.add("Expect:")) {
    return fail("plugin request: cannot build headers");
  }
  CURL* h = curl_easy_init();
  if (!h) return fail("plugin request: cannot create a transfer");
  struct Cleanup {
    CURL* h;
    ~Cleanup() { curl_easy_cleanup(h); }
  } cleanup{h};

  auto limit = Timeout;
  if (auto d = ctx.deadline()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*d - Context::Clock::now());
    limit = std::max(std::chrono::milliseconds(1), std::min(limit, left));
  }
  Exchange ex{.ctx = &ctx, .body = {}, .cut = false};
  char errbuf[CURL_ERROR_SIZE] = {};
  const std::string verb(method);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, verb.c_str());
  if (body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, payload.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ex);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);

  const CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && ex.cut)) {
    if (rc == CURLE_ABORTED_BY_CALLBACK) return fail(unavailable(ctx.err() ? ctx.err()->message() : "canceled"));
    return fail(unavailable(errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc)));
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status == 401 || status == 403) return fail(ErrUnauthorized);
  if (status >= 300) return fail(unavailable(fmt::format("status {}", status)));
  auto v = first_value(ex.body);
  if (!v) return fail(v.error());
  out = std::move(*v);
  return {};
}

Result<void> Client::graphql(const Context& ctx, const std::string& url, const std::string& token,
                             const std::string& query, json::Value& out) const {
  json::Value answer;
  if (auto r = call(ctx, "POST", url, token, json::Value{{"query", query}}, answer); !r) return fail(r.error());
  if (!answer.is_object()) return fail(unavailable("answer is not an object"));
  if (auto errs = answer.find("errors"); errs != answer.end() && !errs->is_null()) {
    if (!errs->is_array()) return fail(unavailable("errors is not a list"));
    if (!errs->empty()) {
      std::string message;
      const json::Value& first = errs->front();
      if (first.is_object()) {
        if (auto m = first.find("message"); m != first.end() && m->is_string()) message = m->get<std::string>();
      }
      return fail(Error(fmt::format("{}: {}", ErrUnauthorized.text, message)).also(ErrUnauthorized));
    }
  }
  auto data = answer.find("data");
  out = data == answer.end() ? json::Value(nullptr) : *data;
  return {};
}

}  // namespace morvalix::plugins::catalog
