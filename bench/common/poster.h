// A libcurl client that posts bodies (or sends GETs) over one kept-alive
// connection with fixed headers, for the benchmarks that drive a route (or its
// stand-in). One Poster is one easy handle: use it from one thread;
// curl_global_init comes first.
#pragma once

#include <curl/curl.h>

#include <string>
#include <utility>
#include <vector>

namespace morvalix::bench {

class Poster {
 public:
  Poster(std::string url, const std::string& bearer, const std::string& content_type)
      // No "100 continue" round trip before each body.
      : Poster(std::move(url), {"Authorization: Bearer " + bearer, "Content-Type: " + content_type, "Expect:"}) {}
  // Each of headers a whole "Name: value" line.
  Poster(std::string url, const std::vector<std::string>& headers) : url_(std::move(url)), h_(curl_easy_init()) {
    for (const auto& h : headers) headers_ = curl_slist_append(headers_, h.c_str());
  }
  ~Poster() {
    curl_slist_free_all(headers_);
    curl_easy_cleanup(h_);
  }
  Poster(const Poster&) = delete;
  Poster& operator=(const Poster&) = delete;

  // The answer's status (0 on a transport failure).
  long post(const std::string& body) {
    curl_easy_setopt(h_, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    return perform();
  }
  long get() {
    curl_easy_setopt(h_, CURLOPT_HTTPGET, 1L);
    return perform();
  }
  // The last answer's body.
  const std::string& answer() const { return answer_; }

 private:
  long perform() {
    answer_.clear();
    curl_easy_setopt(h_, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(h_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, sink);
    curl_easy_setopt(h_, CURLOPT_WRITEDATA, &answer_);
    curl_easy_setopt(h_, CURLOPT_NOSIGNAL, 1L);
    if (curl_easy_perform(h_) != CURLE_OK) return 0;
    long status = 0;
    curl_easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &status);
    return status;
  }
  static std::size_t sink(char* data, std::size_t size, std::size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
  }

  std::string url_;
  CURL* h_;
  curl_slist* headers_ = nullptr;
  std::string answer_;
};

}  // namespace morvalix::bench
