// A libcurl client that posts bodies over one kept-alive connection, for the
// benchmarks that drive a route (or its stand-in) with uploads. One Poster is
// one easy handle: use it from one thread; curl_global_init comes first.
#pragma once

#include <curl/curl.h>

#include <string>
#include <utility>

namespace morvalix::bench {

class Poster {
 public:
  Poster(std::string url, const std::string& bearer, const std::string& content_type)
      : url_(std::move(url)), h_(curl_easy_init()) {
    headers_ = curl_slist_append(headers_, ("Authorization: Bearer " + bearer).c_str());
    headers_ = curl_slist_append(headers_, ("Content-Type: " + content_type).c_str());
    // No "100 continue" round trip before each body.
    headers_ = curl_slist_append(headers_, "Expect:");
  }
  ~Poster() {
    curl_slist_free_all(headers_);
    curl_easy_cleanup(h_);
  }
  Poster(const Poster&) = delete;
  Poster& operator=(const Poster&) = delete;

  // The answer's status (0 on a transport failure).
  long post(const std::string& body) {
    answer_.clear();
    curl_easy_setopt(h_, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(h_, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, sink);
    curl_easy_setopt(h_, CURLOPT_WRITEDATA, &answer_);
    curl_easy_setopt(h_, CURLOPT_NOSIGNAL, 1L);
    if (curl_easy_perform(h_) != CURLE_OK) return 0;
    long status = 0;
    curl_easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &status);
    return status;
  }
  // The last answer's body.
  const std::string& answer() const { return answer_; }

 private:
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
