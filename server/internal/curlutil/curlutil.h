// What every libcurl user of the server shares: the one global set-up, a
// header list freed on every path (its lines may hold a credential), a
// transfer handle of its own or a pool of idle ones that keeps their
// connections open for the next request, and the options every outgoing
// request is made with. The pool's mutex guards only its idle list; a handle
// taken from it belongs to one thread until it is given back.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/context/context.h"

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
  // What a pool does to its handles: `setup` once, on a new handle; `clear`
  // each time one comes back, taking away all that one transfer set (at
  // least anything that may hold a private value: its URL and header list).
  // Without them a handle comes with no options set and is reset on its way
  // back. A pool that keeps the options every transfer sets alike spares
  // each transfer a reset and the options set again.
  struct Care {
    void (*setup)(CURL*) = nullptr;
    void (*clear)(CURL*) = nullptr;
  };

  HandlePool() : HandlePool(Care{}) {}
  explicit HandlePool(Care care) : care_(care) { GlobalInit(); }
  ~HandlePool();
  HandlePool(const HandlePool&) = delete;
  HandlePool& operator=(const HandlePool&) = delete;

  // A handle as the pool sets it up, or null when none can be made.
  CURL* take();
  // Clears the transfer's options (the caller's header list with them) and
  // keeps the handle, and its open connection, for the next take.
  void give_back(CURL* h);

 private:
  const Care care_;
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

// One transfer handle, cleaned up when it goes out of scope; null when none
// could be made.
class Handle {
 public:
  Handle() : h_(curl_easy_init()) { GlobalInit(); }
  ~Handle() {
    if (h_) curl_easy_cleanup(h_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  CURL* get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  CURL* h_;
};

// The URL and the safe defaults of every request: plain http and https
// only, no redirect followed (a 3xx is itself the answer), no signals (the
// handle runs on a worker thread), TLS peer and host verified.
void SetBasics(CURL* h, const std::string& url);

// The body as it is, not copied: it must outlive the transfer.
void SetBody(CURL* h, std::string_view body);

// The method and the body as given: HEAD asks for no body; any other method
// is sent by name, with the body when there is one or when the method
// carries one (POST, PUT and PATCH announce an empty body's zero length).
// The body is not copied: it must outlive the transfer.
void SetMethod(CURL* h, const std::string& method, std::string_view body);

// The whole transfer's time limit: `limit`, or what is left of the
// context's deadline when that is sooner (1 ms at the least, since 0 would
// mean no limit).
void SetTimeLimit(CURL* h, const Context& ctx, std::chrono::milliseconds limit);

// Ends the transfer (CURLE_ABORTED_BY_CALLBACK) once the context is done;
// the context must outlive the transfer.
void StopWhenDone(CURL* h, const Context& ctx);
void StopWhenDone(CURL* h, const Context&& ctx) = delete;  // it would be gone before the transfer

// An answer read into memory up to a cap. Past it the transfer ends with
// CURLE_WRITE_ERROR, `over` is set and `body` holds the first `cap` bytes.
struct Capture {
  std::size_t cap = 0;
  std::string body;
  bool over = false;
};
void SetCapture(CURL* h, Capture& capture);

// The set-up of a request that reads its whole answer into memory: the
// basics, the time limit, the capture of the answer and the stop when the
// context ends.
void SetExchange(CURL* h, const std::string& url, const Context& ctx, std::chrono::milliseconds limit,
                 Capture& answer);
void SetExchange(CURL* h, const std::string& url, const Context&& ctx, std::chrono::milliseconds limit,
                 Capture& answer) = delete;

// Runs the transfer. On failure `error` is libcurl's own text of it (which
// may name the URL), or the code's generic text when it gave none.
CURLcode Perform(CURL* h, std::string& error);

}  // namespace morvalix::curlutil
