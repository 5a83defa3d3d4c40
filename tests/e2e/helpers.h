// Helpers shared by the end-to-end tests that drive the real programs: the
// event stream read as text, bounded waits, files written whole for the
// claude stand-in, and one assistant message of its stream.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/http_client.h"
#include "tests/support/patience.h"
#include "tests/support/server_process.h"

namespace morvalix::e2e {

// Every envelope in the thread's history, in order; none when the route
// refuses.
inline std::vector<nlohmann::json> thread_history(const testing::StartedServer& s, const std::string& thread) {
  std::vector<nlohmann::json> out;
  auto r = s.call("GET", "/v1/threads/" + thread + "/history");
  if (r.status != 200) return out;
  std::function<void(const nlohmann::json&)> walk = [&](const nlohmann::json& v) {
    if (v.is_object()) {
      if (v.contains("type") && v.contains("payload") && v.contains("event_id")) {
        out.push_back(v);
        return;
      }
      for (const auto& [k, m] : v.items()) walk(m);
    } else if (v.is_array()) {
      for (const auto& m : v) walk(m);
    }
  };
  walk(nlohmann::json::parse(r.body, nullptr, false));
  return out;
}

// The event stream from the start, read as text.
class Stream {
 public:
  explicit Stream(const testing::StartedServer& s) : conn_(s.addr) {
    EXPECT_TRUE(conn_.ok());
    conn_.send("GET /v1/events HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + s.token + "\r\n\r\n");
  }
  std::string until(const std::string& needle, std::chrono::milliseconds wait = std::chrono::seconds(30)) {
    return conn_.read_until(needle, wait);
  }

 private:
  testing::Conn conn_;
};

inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + testing::patient(limit);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

inline std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Writes a file whole under its final name, so the stand-in never reads half of it.
inline void write_file(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  const std::string tmp = path + ".tmp";
  std::ofstream(tmp, std::ios::binary) << text;
  std::filesystem::rename(tmp, path);
}

// One assistant message of the claude stream carrying `text`.
inline std::string assistant(const std::string& text) {
  static int n = 0;
  nlohmann::json line = {
      {"type", "assistant"},
      {"message", {{"id", "msg-" + std::to_string(++n)}, {"content", {{{"type", "text"}, {"text", text}}}}}}};
  return line.dump() + "\n";
}

}  // namespace morvalix::e2e
