#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server/internal/plugins/relay.h"

namespace morvalix::plugins {

namespace {

// Fields of one hop that a proxy must not pass on, either way.
constexpr std::array<std::string_view, 9> kHopByHop = {
    "Connection", "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization",
    "TE",         "Trailer",          "Transfer-Encoding", "Upgrade"};
// Reaching the remote server must not take longer than this; its answer
// may then stream for as long as it likes.
constexpr auto kConnectTimeout = std::chrono::seconds(10);

bool hop_by_hop(std::string_view name, const std::vector<std::string>& listed) {
  for (auto h : kHopByHop) {
    if (http::iequals(name, h)) return true;
  }
  for (const auto& l : listed) {
    if (http::iequals(name, l)) return true;
  }
  return false;
}

// The names a Connection field lists, trimmed.
std::vector<std::string> connection_names(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  for (const auto& v : values) {
    std::size_t start = 0;
    while (start <= v.size()) {
      std::size_t end = v.find(',', start);
      if (end == std::string::npos) end = v.size();
      std::string name = v.substr(start, end - start);
      while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.erase(name.begin());
      while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
      if (!name.empty()) out.push_back(std::move(name));
      start = end + 1;
    }
  }
  return out;
}

}  // namespace

std::string TargetURL(const std::string& target) {
  CURLU* u = curl_url();
  if (!u) return "";
  struct Free {
    CURLU* u;
    ~Free() { curl_url_cleanup(u); }
  } free_u{u};
  if (curl_url_set(u, CURLUPART_URL, target.c_str(), 0) != CURLUE_OK) return "";
  char* scheme = nullptr;
  char* host = nullptr;
  bool ok = curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && host && *host;
  if (ok) ok = std::string_view(scheme) == "http" || std::string_view(scheme) == "https";
  curl_free(scheme);
  curl_free(host);
  if (!ok) return "";
  curl_url_set(u, CURLUPART_USER, nullptr, 0);
  curl_url_set(u, CURLUPART_PASSWORD, nullptr, 0);
  curl_url_set(u, CURLUPART_FRAGMENT, nullptr, 0);
  char* full = nullptr;
  if (curl_url_get(u, CURLUPART_URL, &full, 0) != CURLUE_OK) return "";
  std::string out(full);
  curl_free(full);
  return out;
}

namespace {

struct Exchange {
  http::ResponseWriter* w = nullptr;
  const http::Request* r = nullptr;
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  bool started = false;  // status and headers went out
  bool gone = false;     // the caller went away
  // The remote's Content-Length, when it gave one, and the bytes passed on.
  std::optional<curl_off_t> length;
  curl_off_t received = 0;
};

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const std::size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new head (after an interim 1xx answer): only the last one counts.
    ex->headers.clear();
    return len;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return len;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  ex->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  return len;
}

void start(Exchange& ex, CURL* h) {
  if (ex.started) return;
  ex.started = true;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &ex.status);
  std::vector<std::string> listed;
  for (const auto& [k, v] : ex.headers) {
    if (http::iequals(k, "Connection")) listed.push_back(v);
  }
  listed = connection_names(listed);
  http::Headers& out = ex.w->header();
  for (const auto& [k, v] : ex.headers) {
    // The server frames the answer itself: chunks as they come.
    if (hop_by_hop(k, listed) || http::iequals(k, "Content-Length")) continue;
    out.add(k, v);
  }
  curl_off_t length = -1;
  if (curl_easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0) ex.length = length;
  ex.w->write_header(static_cast<int>(ex.status));
}

struct BodyHandle {
  Exchange* ex;
  CURL* h;
};

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* b = static_cast<BodyHandle*>(user);
  const std::size_t len = size * n;
  Exchange& ex = *b->ex;
  start(ex, b->h);
  ex.received += static_cast<curl_off_t>(len);
  // Each chunk goes to the caller as it arrives: streamed MCP answers are
  // read as they are produced. The last bytes of an answer of known length
  // are not flushed: the answer ends with them, and they go out with its
  // end in one write as soon as the transfer returns.
  const bool last = ex.length && ex.received >= *ex.length;
  if (!ex.w->write(std::string_view(data, len)) || (!last && !ex.w->flush())) {
    ex.gone = true;
    return 0;
  }
  return len;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Exchange*>(user)->r->stop.stop_requested() ? 1 : 0;
}

}  // namespace

void Forward(curlutil::HandlePool& pool, http::ResponseWriter& w, const http::Request& r, const std::string& url,
             const std::string& token) {
  if (url.empty()) return http::error_text(w, "bad gateway", 502);

  // The account token is in this list: freed on every path, after the handle
  // has let go of it.
  curlutil::HeaderList headers;
  const std::vector<std::string> listed = connection_names(r.headers.values("Connection"));
  bool built = headers.add("Authorization: Bearer " + token) && headers.add("Expect:");
  for (const auto& [k, v] : r.headers.fields()) {
    if (!built) break;
    if (hop_by_hop(k, listed) || http::iequals(k, "Authorization") || http::iequals(k, "Cookie") ||
        http::iequals(k, "Host") || http::iequals(k, "Content-Length") || http::iequals(k, "Expect")) {
      continue;
    }
    // An empty value would read as "remove this field" to libcurl.
    built = headers.add(v.empty() ? k + ";" : k + ": " + v);
  }
  curlutil::PooledHandle handle(pool);
  if (!built || !handle) return http::error_text(w, "bad gateway", 502);
  CURL* h = handle.get();

  Exchange ex{.w = &w, .r = &r, .status = 0, .headers = {}, .started = false, .gone = false};
  BodyHandle body{&ex, h};
  curlutil::SetBasics(h, url);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::chrono::milliseconds(kConnectTimeout).count()));
  curlutil::SetMethod(h, r.method, r.body);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ex);

  const CURLcode rc = curl_easy_perform(h);
  if (rc == CURLE_OK) {
    // An answer without a body still has its status and headers.
    start(ex, h);
    return;
  }
  if (!ex.started) return http::error_text(w, "bad gateway", 502);
  // Cut off mid-answer: the caller must not read it as complete.
  w.close_after();
}

}  // namespace morvalix::plugins
