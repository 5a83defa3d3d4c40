// A stand-in for the simulator helper: it speaks the helper's line-delimited
// JSON-RPC on its standard input and output, has no devices, and plays the
// faults a real helper makes only by accident, from a JSON script named by
// MORVALIX_HELPER_SCRIPT:
//   "log": file        every request line, appended as "<pid>\t<line>"
//   "hello": "ok" (its own pid, protocol 1, sorted capabilities),
//            "other_pid", "other_protocol" or "none" (no answer)
//   "errors": {method: code}       an error answer with that message
//   "delays_ms": {method: ms}      answers later (so out of order)
//   "exit_after": n                exits with status 3 after answering n requests
//   "ignore_input_close": true     keeps running after its input ends
//   "stderr": text                 written to standard error at start
//   "surface_pid": "other"         startSurfaceShare names another pid
//   "cues": {method: [step...]}    written before that method's answer; a step
//            is {"line": text}, {"oversized": bytes} (one line of that length),
//            {"notify": method, "params": {...}, "count": n} or {"stderr": text}
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <queue>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

const std::vector<std::string> kMethods{"attach",      "boot",   "button",           "describeDevice", "detach",
                                        "hello",       "key",    "listDevices",      "paste",          "rotate",
                                        "screenshot",  "shutdown", "startSurfaceShare", "text",         "touch"};

// The smallest PNG: one transparent pixel.
constexpr unsigned char kPixelPNG[] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00,
    0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00,
    0x00, 0x00, 0x0b, 0x49, 0x44, 0x41, 0x54, 0x78, 0xda, 0x63, 0x60, 0x00, 0x02, 0x00, 0x00, 0x05, 0x00,
    0x01, 0xe9, 0xfa, 0xdc, 0xd8, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

std::mutex out_mu;

void write_fd(int fd, const std::string& s) {
  std::size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::_Exit(1);
    }
    off += static_cast<std::size_t>(n);
  }
}

void emit(const std::string& line) {
  std::lock_guard lock(out_mu);
  write_fd(1, line + "\n");
}

std::string dump(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

json description(const std::string& udid, const std::string& orientation) {
  return {{"udid", udid},
          {"name", "Stand-in iPhone"},
          {"state", "Booted"},
          {"pixelSize", {{"width", 1179}, {"height", 2556}}},
          {"pointSize", {{"width", 393}, {"height", 852}}},
          {"scale", 3},
          {"orientation", orientation},
          {"attached", false}};
}

struct Script {
  json v = json::object();
  std::string str(const char* key) const {
    auto it = v.find(key);
    return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
  }
  json obj(const char* key) const {
    auto it = v.find(key);
    return it != v.end() && it->is_object() ? *it : json::object();
  }
};

// Answers that wait for their delay, written by one thread in due order.
struct Later {
  std::mutex mu;
  std::condition_variable cv;
  std::priority_queue<std::pair<Clock::time_point, std::string>, std::vector<std::pair<Clock::time_point, std::string>>,
                      std::greater<>>
      due;
  std::thread thread{[this] { run(); }};

  void add(Clock::time_point at, std::string line) {
    std::lock_guard lock(mu);
    due.emplace(at, std::move(line));
    cv.notify_all();
  }
  [[noreturn]] void run() {
    std::unique_lock lock(mu);
    for (;;) {
      if (due.empty()) {
        cv.wait(lock);
        continue;
      }
      // A copy: the queue may move its elements while this waits.
      const Clock::time_point at = due.top().first;
      if (Clock::now() < at) {
        cv.wait_until(lock, at);
        continue;
      }
      std::string line = due.top().second;
      due.pop();
      lock.unlock();
      emit(line);
      lock.lock();
    }
  }
};

void play_cues(const json& steps) {
  if (!steps.is_array()) return;
  for (const auto& step : steps) {
    if (step.contains("line")) emit(step["line"].get<std::string>());
    if (step.contains("oversized")) emit(std::string(step["oversized"].get<std::size_t>(), 'x'));
    if (step.contains("stderr")) write_fd(2, step["stderr"].get<std::string>());
    if (step.contains("notify")) {
      json n = {{"jsonrpc", "2.0"}, {"method", step["notify"]}, {"params", step.value("params", json::object())}};
      const std::string line = dump(n);
      const int count = step.value("count", 1);
      for (int i = 0; i < count; ++i) emit(line);
    }
  }
}

json result_for(const Script& script, const std::string& method, const json& params) {
  const std::string udid = params.is_object() ? params.value("udid", "") : "";
  if (method == "hello") {
    json h = {{"protocol", script.str("hello") == "other_protocol" ? 2 : 1},
              {"pid", script.str("hello") == "other_pid" ? ::getpid() + 1 : ::getpid()},
              {"capabilities", kMethods},
              {"surfaceTransport", "memfd_seqpacket"},
              {"textEncoding", "us_hid"}};
    return h;
  }
  if (method == "listDevices") return json::array();
  if (method == "describeDevice" || method == "boot" || method == "shutdown" || method == "attach" ||
      method == "detach") {
    return description(udid, "portrait");
  }
  if (method == "rotate") return description(udid, params.value("orientation", "portrait"));
  if (method == "startSurfaceShare") return {{"pid", script.str("surface_pid") == "other" ? ::getpid() + 1 : ::getpid()}};
  if (method == "screenshot") {
    std::ofstream png(params.value("path", ""), std::ios::binary);
    png.write(reinterpret_cast<const char*>(kPixelPNG), sizeof kPixelPNG);
  }
  return {{"ok", true}};
}

}  // namespace

int main() {
  ::signal(SIGPIPE, SIG_IGN);
  std::ios::sync_with_stdio(false);
  Script script;
  if (const char* path = std::getenv("MORVALIX_HELPER_SCRIPT"); path != nullptr && *path != '\0') {
    std::ifstream in(path);
    script.v = json::parse(in, nullptr, false);
    if (!script.v.is_object()) {
      std::cerr << "helper_standin: unreadable script\n";
      return 2;
    }
  }
  int log_fd = -1;
  if (auto log = script.str("log"); !log.empty()) {
    log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  }
  if (auto chatter = script.str("stderr"); !chatter.empty()) write_fd(2, chatter);
  const json errors = script.obj("errors");
  const json delays = script.obj("delays_ms");
  const json cues = script.obj("cues");
  const long exit_after = script.v.value("exit_after", 0L);
  Later later;
  later.thread.detach();

  long answered = 0;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (log_fd >= 0) write_fd(log_fd, std::to_string(::getpid()) + "\t" + line + "\n");
    json req = json::parse(line, nullptr, false);
    if (!req.is_object() || !req.contains("method") || !req["method"].is_string()) continue;
    const std::string method = req["method"].get<std::string>();
    const json id = req.value("id", json());
    if (auto c = cues.find(method); c != cues.end()) play_cues(*c);
    if (method == "hello" && script.str("hello") == "none") continue;
    json answer = {{"jsonrpc", "2.0"}, {"id", id}};
    if (auto e = errors.find(method); e != errors.end()) {
      answer["error"] = {{"code", -32000}, {"message", *e}};
    } else if (std::find(kMethods.begin(), kMethods.end(), method) == kMethods.end()) {
      answer["error"] = {{"code", -32601}, {"message", "method_not_found"}};
    } else {
      answer["result"] = result_for(script, method, req.value("params", json::object()));
    }
    ++answered;
    const bool last = exit_after > 0 && answered >= exit_after;
    auto d = delays.find(method);
    if (d != delays.end() && !last) {
      later.add(Clock::now() + std::chrono::milliseconds(d->get<long>()), dump(answer));
    } else {
      emit(dump(answer));
    }
    if (last) std::_Exit(3);
  }
  if (script.v.value("ignore_input_close", false)) {
    for (;;) ::pause();
  }
  // At once: the answer thread must not outlive the objects it uses.
  std::_Exit(0);
}
