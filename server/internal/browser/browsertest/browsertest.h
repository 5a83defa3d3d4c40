// Helpers of the browser tests. A loopback HTTP listener: it records the head of every
// request and answers each with what the test's handler returns (nothing at
// all keeps the connection open unanswered, as a host that never replies).
// One thread, owned: it accepts and answers until the destructor joins it.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/fs/fs.h"

namespace morvalix::browser::browsertest {

class Loopback {
 public:
  // Gets the request head (request line and headers); returns the whole
  // response, or "" to hold the connection open without a word. Without a
  // handler every connection is held unread (a TLS peer that never answers,
  // or one that gives up after `hold`).
  using Handler = std::function<std::string(const std::string& head)>;

  // Held connections are closed after `hold` (never when it is zero).
  explicit Loopback(Handler handler, std::chrono::milliseconds hold = {});
  Loopback(const Loopback&) = delete;
  Loopback& operator=(const Loopback&) = delete;
  ~Loopback();

  int port() const { return port_; }
  std::string url(const std::string& path) const;
  // Every connection accepted so far, even one that sent nothing.
  int connections() const;
  // Connections held open right now.
  int held() const;
  // The heads of the requests read so far.
  std::vector<std::string> heads() const;

  // A 200 answer with the body and the extra header lines ("Name: value\r\n").
  static std::string ok(const std::string& content_type, const std::string& body, const std::string& headers = "");

 private:
  void serve();

  Handler handler_;
  fs::Fd listener_;
  fs::Fd wake_;
  int port_ = 0;
  mutable std::mutex mu_;
  int connections_ = 0;
  std::vector<std::string> heads_;
  std::chrono::milliseconds hold_;
  std::vector<std::pair<std::chrono::steady_clock::time_point, fs::Fd>> held_;
  std::thread thread_;
};

// A PNG decoded to 8-bit RGBA rows.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> rgba;
  // {r, g, b, a} of the pixel.
  std::array<int, 4> at(int x, int y) const;
};
// Nothing when the bytes are not a PNG.
std::optional<Image> DecodePNG(const std::string& bytes);

// The processes of the group that have not ended. A helper that ended after
// its parent lingers as a zombie until init reaps it: dead, so not counted.
std::vector<int> LiveGroupMembers(int pgid);

}  // namespace morvalix::browser::browsertest
