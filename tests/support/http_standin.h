// A loopback HTTP server standing in for an outside service: it records every
// request it gets and answers from a script, so a test sees exactly what the
// program under test sent and controls what comes back. One thread accepts,
// one thread serves each connection (keep-alive honoured). Given a
// certificate and its key (tests/support/test_ca.h) it serves HTTPS.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace morvalix::testing {

struct StandinRequest {
  std::string method;
  std::string target;
  // In arrival order, names as sent.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The first value of the field (names compare without regard to case).
  std::optional<std::string> header(const std::string& name) const;
};

struct StandinAnswer {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  // Further fields, in order, repeats kept.
  std::vector<std::pair<std::string, std::string>> headers;
  // Waited before the answer goes out.
  std::chrono::milliseconds delay{0};
  // A chunked body that never ends: it goes on until the client hangs up.
  bool endless = false;
};

// The certificate chain and private key files (PEM) of an HTTPS stand-in.
struct StandinTls {
  std::string cert_file;
  std::string key_file;
};

class HttpStandin {
 public:
  HttpStandin();
  explicit HttpStandin(const StandinTls& tls);
  ~HttpStandin();
  HttpStandin(const HttpStandin&) = delete;
  HttpStandin& operator=(const HttpStandin&) = delete;

  // "http://127.0.0.1:<port>", or "https://..." when it serves TLS.
  std::string url() const;
  // The next requests get these answers in order; after them, the fallback.
  void script(std::vector<StandinAnswer> answers);
  void fallback(StandinAnswer answer);
  // Answers computed from the request (a challenge's answer, say) come
  // before the script; nullopt falls through to it.
  void respond(std::function<std::optional<StandinAnswer>(const StandinRequest&)> responder);
  // Requests are counted but not kept (long benchmark runs).
  void keep_requests(bool keep);

  std::vector<StandinRequest> requests() const;
  std::size_t count() const { return count_.load(); }
  // Connections accepted so far: a client that keeps its connection open
  // makes one for many requests.
  std::size_t connections() const { return connections_.load(); }

 private:
  struct Impl;
  void start();
  void serve(std::shared_ptr<void> socket);
  template <class Stream>
  void serve_on(Stream& stream);
  StandinAnswer next_answer();

  std::unique_ptr<Impl> impl_;
  mutable std::mutex mu_;
  std::deque<StandinAnswer> script_;
  StandinAnswer fallback_;
  std::vector<StandinRequest> requests_;
  std::function<std::optional<StandinAnswer>(const StandinRequest&)> responder_;
  bool keep_ = true;
  std::atomic<std::size_t> count_{0};
  std::atomic<std::size_t> connections_{0};
};

// For a stand-in in the server's place: the listener's proof for `token`, as
// the server answers it, when `r` asks for one; nothing for any other
// request. `wrong` answers 64 zeros, a proof that never checks.
std::optional<StandinAnswer> link_proof_answer(const StandinRequest& r, const std::string& token, bool wrong = false);

}  // namespace morvalix::testing
