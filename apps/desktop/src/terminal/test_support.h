// What the terminal tests share: a view that records what it is sent, a
// registry running a real shell in a temporary home, and a clock the test
// moves.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "apps/desktop/src/lifecycle/process/child.h"
#include "apps/desktop/src/terminal/registry.h"
#include "tests/support/process.h"

namespace morvalix::desktop::terminal::test {

using namespace std::chrono_literals;

struct Recorder : EventSink {
  // After this many events it takes no more (a stalled view); -1: never.
  explicit Recorder(int limit = -1) : limit(limit) {}

  bool send(const Event& e) override {
    std::lock_guard lock(mu);
    ++calls;
    if (limit >= 0 && events >= limit) return false;
    ++events;
    switch (e.kind) {
      case Event::Kind::output:
        output.append(e.data);
        strip(e.data);
        chunks.emplace_back(e.data);
        seqs.push_back(e.seq);
        break;
      case Event::Kind::exit:
        exit = e.code;
        break;
      case Event::Kind::state:
        states.emplace_back(std::string(e.cwd), e.busy);
        break;
    }
    cv.notify_all();
    return true;
  }
  // Waits until pred (called under the lock) holds, at most d.
  bool wait(const std::function<bool()>& pred, std::chrono::seconds d = 15s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, d, pred);
  }
  // Text as the user reads it (see strip).
  bool saw(const std::string& text, std::chrono::seconds d = 15s) {
    return wait([&] { return plain.find(text) != std::string::npos; }, d);
  }
  bool saw_raw(const std::string& bytes, std::chrono::seconds d = 15s) {
    return wait([&] { return output.find(bytes) != std::string::npos; }, d);
  }
  std::string text() {
    std::lock_guard lock(mu);
    return plain;
  }
  std::string raw() {
    std::lock_guard lock(mu);
    return output;
  }

  // Leaves out escape sequences (the integration's marks, bracketed paste,
  // colours) and carriage returns, so lines read as "\n"-separated text.
  void strip(std::string_view data) {
    for (char c : data) {
      switch (esc) {
        case Esc::none:
          if (c == '\x1b') {
            esc = Esc::start;
          } else if (c != '\r') {
            plain.push_back(c);
          }
          break;
        case Esc::start:
          esc = c == ']' ? Esc::osc : c == '[' ? Esc::csi : Esc::none;
          break;
        case Esc::csi:
          if (c >= 0x40 && c <= 0x7e) esc = Esc::none;
          break;
        case Esc::osc:
          if (c == '\x07') esc = Esc::none;
          break;
      }
    }
  }

  std::mutex mu;
  std::condition_variable cv;
  int limit;
  int calls = 0;
  int events = 0;
  std::string output;
  std::string plain;
  enum class Esc { none, start, csi, osc } esc = Esc::none;
  std::vector<std::string> chunks;
  std::vector<std::uint64_t> seqs;
  std::vector<std::pair<std::string, bool>> states;
  std::optional<int> exit;
};

// A clock the test moves forward.
struct FakeClock {
  std::shared_ptr<std::atomic<std::int64_t>> offset_ms = std::make_shared<std::atomic<std::int64_t>>(0);
  Clock clock() const {
    return [o = offset_ms] { return std::chrono::steady_clock::now() + std::chrono::milliseconds(o->load()); };
  }
  void advance(std::chrono::milliseconds d) const { *offset_ms += d.count(); }
};

// A registry running shell in a home of its own, so that no start-up file of
// the machine's user takes part.
inline Config config(const std::string& shell, const std::string& home, const std::string& root,
                     const FakeClock& clock = {}) {
  Config c;
  c.shell = shell;
  c.environment = [home] {
    auto env = lifecycle::process::own_environment();
    for (const char* name : {"ZDOTDIR", "PROMPT_COMMAND", "ENV", "BASH_ENV", "PS1"}) env.erase(name);
    env["HOME"] = home;
    env["HISTFILE"] = "/dev/null";
    return env;
  };
  c.integration_root = root;
  c.clock = clock.clock();
  return c;
}

// A prompt's mark: the shell is ready for input.
inline constexpr const char* kPromptMark = "\x1b]133;A";

inline std::size_t count(const std::string& s, const std::string& what) {
  std::size_t n = 0;
  for (auto at = s.find(what); at != std::string::npos; at = s.find(what, at + what.size())) ++n;
  return n;
}

}  // namespace morvalix::desktop::terminal::test
