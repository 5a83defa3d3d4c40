// What every libcurl user of the server shares: the one global set-up, a
// header list freed on every path (its lines may hold a credential), and a
// pool of idle transfer handles that keeps their connections open for the
// next request. The pool's mutex guards only its idle list; a handle taken
// from it belongs to one thread until it is given back.
#pragma once

#include <curl/curl.h>

#include <mutex>
#include <string>
#include <vector>

namespace morvalix::curlutil {

// curl_global_init, once per process, before the first handle.
void GlobalInit();

class HeaderList {
 public:
  HeaderList() = default;
  ~HeaderList() { curl_slist_free_all(list_); }
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;
  // False when the line could not be added (no memory).
  bool add(const std::string& line);
  curl_slist* get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

class HandlePool {
 public:
  HandlePool() { GlobalInit(); }
  ~HandlePool();
  HandlePool(const HandlePool&) = delete;
  HandlePool& operator=(const HandlePool&) = delete;

  // A handle with no options set, or null when none can be made.
  CURL* take();
  // Resets the options (the caller's header list with them) and keeps the
  // handle, and its open connection, for the next take.
  void give_back(CURL* h);

 private:
  std::mutex mu_;
  std::vector<CURL*> idle_;
};

// Takes a handle from the pool and gives it back when it goes out of scope.
class PooledHandle {
 public:
  explicit PooledHandle(HandlePool& pool) : pool_(pool), h_(pool.take()) {}
  ~PooledHandle() {
    if (h_) pool_.give_back(h_);
  }
  PooledHandle(const PooledHandle&) = delete;
  PooledHandle& operator=(const PooledHandle&) = delete;
  CURL* get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  HandlePool& pool_;
  CURL* h_;
};

}  // namespace morvalix::curlutil
