#include "tests/support/standin.h"

#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/patience.h"

namespace morvalix::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + patient(limit);
  // The condition is tried before the clock is read, so even a zero limit gives it one try.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void write_file(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  const std::string tmp = path + ".tmp";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file. A named one could still hold text in its buffer at the rename.
  std::ofstream(tmp, std::ios::binary) << text;
  fs::rename(tmp, path);
}

std::string assistant(const std::string& text) {
  static int n = 0;
  nlohmann::json line = {
      {"type", "assistant"},
      {"message", {{"id", "msg-" + std::to_string(++n)}, {"content", {{{"type", "text"}, {"text", text}}}}}}};
  return line.dump() + "\n";
}

std::string message_text(const std::string& input_line) {
  // With exceptions off, a broken line parses to a discarded value, which is no object and so
  // gives an empty text.
  auto line = nlohmann::json::parse(input_line, nullptr, false);
  if (!line.is_object() || !line.contains("message")) return "";
  const auto& content = line.at("message").at("content");
  if (content.is_string()) return content.get<std::string>();
  std::string out;
  // Blocks without a text add nothing: text "a", an image and text "b" give "ab".
  for (const auto& b : content) out += b.value("text", "");
  return out;
}

StandinRunner::StandinRunner(const StartedServer& server, const std::string& home, std::string dir,
                             const std::string& runner_bin, const std::string& standin_path)
    : dir_(std::move(dir)) {
  fs::create_directories(dir_);
  fs::create_directories(home + "/ws");
  const char* path = std::getenv("PATH");
  std::map<std::string, std::string> env = {
      {"XDG_CONFIG_HOME", home},
      {"MORVALIX_WORKSPACE", home + "/ws"},
      {"MORVALIX_STANDIN_DIR", dir_},
      {"PATH", standin_path + ":" + (path ? path : "")},
  };
  // The runner finds the server's connection file through the instance.
  if (!server.instance.empty()) env["MORVALIX_INSTANCE"] = server.instance;
  proc_ = std::make_unique<Process>(runner_bin, env);
  // A timeout is recorded as a failure but does not throw, so the object still exists and its
  // destructor stops the process.
  EXPECT_TRUE(eventually([&] {
    auto r = server.call("GET", "/v1/providers");
    return r.status == 200 && r.body.find("\"claude\"") != std::string::npos;
  })) << proc_->stderr_text();
}

StandinRunner::~StandinRunner() { stop(); }

void StandinRunner::stop() {
  // Makes a second call do nothing, as when a test stops the runner and the destructor follows.
  // After the reset, process() must not be called.
  if (!proc_) return;
  proc_->signal(SIGTERM);
  proc_->wait(10s);
  proc_.reset();
}

void StandinRunner::session(const std::string& id) const { write_file(dir_ + "/session", id); }

bool StandinRunner::started(int n) const { return fs::exists(dir_ + "/role-runs/" + std::to_string(n) + "/input"); }

std::string StandinRunner::input_text(int n) const {
  // A run that does not start in time gives the same empty string as a message without text.
  if (!eventually([&] { return started(n); })) return "";
  return message_text(read_file(dir_ + "/role-runs/" + std::to_string(n) + "/input"));
}

void StandinRunner::answer(int n, const std::string& text) const {
  write_file(dir_ + "/role/" + std::to_string(n), assistant(text));
}

}  // namespace morvalix::testing
