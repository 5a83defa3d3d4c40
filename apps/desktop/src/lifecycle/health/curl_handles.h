// Owned libcurl handles and the in-memory body sink that the desktop's small
// loopback clients (the health probe, morvalix-hook) share.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <memory>
#include <string>

namespace morvalix::desktop::curlh {

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Easy = std::unique_ptr<CURL, CurlDeleter>;
using Headers = std::unique_ptr<curl_slist, ListDeleter>;

// CURLOPT_WRITEFUNCTION sink appending to the std::string in CURLOPT_WRITEDATA.
inline std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

}  // namespace morvalix::desktop::curlh
