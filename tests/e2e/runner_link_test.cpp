// The runner program against the real server program: both on loopback with
// a temporary data folder, the runner with the echo provider enabled. Where a
// test has to catch the link at a precise moment, the runner talks to the
// server through a relay that reads the WebSocket frames going by and can
// hold them back or cut the connection, as a slow or broken network would.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "common/fs/fs.h"
#include "tests/support/http_client.h"
#include "tests/support/process.h"
#include "tests/support/programs.h"
#include "tests/support/server_process.h"

namespace morvalix::e2e {
namespace {

using namespace std::chrono_literals;
using testing::sql;
using nlohmann::json;
using testing::Process;
using testing::StartedServer;
using testing::TempDir;
using Clock = std::chrono::steady_clock;

struct Pair {
  std::unique_ptr<Process> server;
  std::unique_ptr<Process> runner;
  std::string addr, token;
};

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// One WebSocket text message that went through the relay.
struct Seen {
  int conn = 0;              // 1 for the first connection the relay accepted
  bool from_runner = false;  // else from the server
  json msg;                  // the message, or null when it is not JSON
};

// A loopback TCP relay in front of the server whose connections the test can
// cut, as a network drop would, without touching either program. Past the
// HTTP upgrade it splits each direction into WebSocket frames (client frames
// unmasked for reading, forwarded as they came), keeps every text message
// for the test to look at, and can hold a direction back: held frames stay in
// the relay, in order, until released or lost with a cut.
class CuttableProxy {
 public:
  explicit CuttableProxy(const std::string& target)
      : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), target_(endpoint(target)) {
    accepter_ = std::thread([this] { accept_loop(); });
  }
  ~CuttableProxy() {
    stopping_ = true;
    // Wakes the blocked accept (closing alone does not).
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    cut();
    accepter_.join();
    for (auto& t : pumps_) t.join();
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
  int accepted() const { return accepted_.load(); }
  // Drops every open connection; held frames are lost with it, and what is
  // accepted afterwards flows freely.
  void cut() {
    std::lock_guard lock(mu_);
    for (auto& l : links_) {
      boost::system::error_code ec;
      l->runner->shutdown(tcp::socket::shutdown_both, ec);
      l->server->shutdown(tcp::socket::shutdown_both, ec);
    }
    links_.clear();
    hold_runner_after_.clear();
    hold_server_ = false;
  }
  // The runner's messages after the first one that contains `needle` stay in
  // the relay (on the open connections and on later ones, until a cut).
  void hold_runner_after(const std::string& needle) {
    std::lock_guard lock(mu_);
    hold_runner_after_ = needle;
  }
  // The server's frames stay in the relay until release_server().
  void hold_server() {
    std::lock_guard lock(mu_);
    hold_server_ = true;
    for (auto& l : links_) {
      std::lock_guard dl(l->down.mu);
      l->down.held = true;
    }
  }
  void release_server() {
    std::vector<std::shared_ptr<Link>> links;
    {
      std::lock_guard lock(mu_);
      hold_server_ = false;
      links = links_;
    }
    for (auto& l : links) {
      std::lock_guard dl(l->down.mu);
      for (const auto& bytes : l->down.kept) write_all(*l->runner, bytes);
      l->down.kept.clear();
      l->down.held = false;
    }
  }
  std::vector<Seen> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // The first message for which `match` holds, waiting up to `limit`.
  std::optional<Seen> wait_for(const std::function<bool(const Seen&)>& match, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    std::optional<Seen> found;
    seen_cv_.wait_for(lock, limit, [&] {
      for (const auto& s : seen_) {
        if (match(s)) {
          found = s;
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  struct Direction {
    std::mutex mu;                  // orders writes to the far side
    bool held = false;              // frames go to `kept` instead
    std::vector<std::string> kept;  // held frames, in order
  };
  struct Link {
    int index = 0;
    std::shared_ptr<tcp::socket> runner, server;
    Direction up, down;  // runner to server, server to runner
    std::atomic<bool> upgrade_asked{false};  // the runner sent its upgrade request
  };

  static tcp::endpoint endpoint(const std::string& addr) {
    const auto colon = addr.rfind(':');
    return {asio::ip::make_address(addr.substr(0, colon)),
            static_cast<unsigned short>(std::stoi(addr.substr(colon + 1)))};
  }
  static void write_all(tcp::socket& to, const std::string& bytes) {
    boost::system::error_code ec;
    asio::write(to, asio::buffer(bytes), ec);
  }

  void accept_loop() {
    while (!stopping_) {
      auto in = std::make_shared<tcp::socket>(io_);
      boost::system::error_code ec;
      acceptor_.accept(*in, ec);
      if (ec) return;
      auto out = std::make_shared<tcp::socket>(io_);
      out->connect(target_, ec);
      if (ec) continue;
      auto link = std::make_shared<Link>();
      link->runner = in;
      link->server = out;
      std::lock_guard lock(mu_);
      link->index = ++accepted_;
      link->down.held = hold_server_;
      links_.push_back(link);
      pumps_.emplace_back([this, link] { pump(*link, true); });
      pumps_.emplace_back([this, link] { pump(*link, false); });
    }
  }

  // One direction of one connection until either side ends it.
  void pump(Link& link, bool from_runner) {
    tcp::socket& from = from_runner ? *link.runner : *link.server;
    tcp::socket& to = from_runner ? *link.server : *link.runner;
    Direction& dir = from_runner ? link.up : link.down;
    std::string buf, message_frames, message_text;
    bool upgraded = false, raw = false;
    char chunk[16384];
    boost::system::error_code ec;
    while (true) {
      const auto n = from.read_some(asio::buffer(chunk), ec);
      if (ec) break;
      buf.append(chunk, n);
      if (raw) {
        pass(link, dir, from_runner, std::exchange(buf, {}), nullptr);
        continue;
      }
      // Plain HTTP exchanges (the runner's check of the server) come before
      // the upgrade on the same connection and pass as they are.
      bool waiting = false;
      while (!upgraded && !raw) {
        const auto end = buf.find("\r\n\r\n");
        if (end == std::string::npos) {
          waiting = true;
          break;
        }
        std::string head = buf.substr(0, end + 4);
        std::string lower = head;
        for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        std::size_t body = 0;
        if (auto cl = lower.find("\r\ncontent-length:"); cl != std::string::npos) {
          body = std::stoul(lower.substr(cl + 17, lower.find("\r\n", cl + 2) - cl - 17));
        }
        if (buf.size() < end + 4 + body) {
          waiting = true;
          break;
        }
        if (from_runner) {
          upgraded = lower.find("\r\nupgrade: websocket") != std::string::npos;
          if (upgraded) link.upgrade_asked = true;
        } else if (head.starts_with("HTTP/1.1 101")) {
          upgraded = true;
        } else if (link.upgrade_asked) {
          raw = true;  // an upgrade the server refused carries no frames
        }
        pass(link, dir, from_runner, buf.substr(0, end + 4 + body), nullptr);
        buf.erase(0, end + 4 + body);
      }
      if (raw) {
        if (!buf.empty()) pass(link, dir, from_runner, std::exchange(buf, {}), nullptr);
        continue;
      }
      if (waiting) continue;
      while (auto frame = next_frame(buf)) {
        if (frame->opcode >= 8) {  // control frames stand alone, even inside a message
          pass(link, dir, from_runner, frame->bytes, nullptr);
          continue;
        }
        message_frames += frame->bytes;
        message_text += frame->payload;
        if (!frame->fin) continue;
        pass(link, dir, from_runner, std::exchange(message_frames, {}), &message_text);
        message_text.clear();
      }
    }
    to.shutdown(tcp::socket::shutdown_both, ec);
  }

  struct Frame {
    int opcode = 0;
    bool fin = false;
    std::string bytes, payload;
  };
  // Takes one whole frame off the front of `buf`.
  static std::optional<Frame> next_frame(std::string& buf) {
    if (buf.size() < 2) return std::nullopt;
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(buf[i]); };
    std::size_t at = 2;
    std::uint64_t len = b(1) & 0x7f;
    const bool masked = b(1) & 0x80;
    if (len == 126 || len == 127) {
      const std::size_t width = len == 126 ? 2 : 8;
      if (buf.size() < at + width) return std::nullopt;
      len = 0;
      for (std::size_t i = 0; i < width; ++i) len = (len << 8) | b(at + i);
      at += width;
    }
    const std::size_t key_at = at;
    if (masked) at += 4;
    if (buf.size() < at + len) return std::nullopt;
    Frame f;
    f.opcode = b(0) & 0x0f;
    f.fin = b(0) & 0x80;
    f.payload = buf.substr(at, len);
    if (masked) {
      for (std::size_t i = 0; i < f.payload.size(); ++i)
        f.payload[i] = static_cast<char>(f.payload[i] ^ buf[key_at + i % 4]);
    }
    f.bytes = buf.substr(0, at + len);
    buf.erase(0, at + len);
    return f;
  }

  // Notes a whole message (`text` set) and forwards or holds its bytes.
  void pass(Link& link, Direction& dir, bool from_runner, const std::string& bytes, const std::string* text) {
    bool hold_next = false;
    if (text) {
      Seen s{link.index, from_runner, json::parse(*text, nullptr, false)};
      if (s.msg.is_discarded()) s.msg = nullptr;
      std::lock_guard lock(mu_);
      hold_next = from_runner && !hold_runner_after_.empty() && text->find(hold_runner_after_) != std::string::npos;
      seen_.push_back(std::move(s));
    }
    seen_cv_.notify_all();
    std::lock_guard dl(dir.mu);
    if (dir.held) {
      dir.kept.push_back(bytes);
    } else {
      write_all(from_runner ? *link.server : *link.runner, bytes);
    }
    if (hold_next) dir.held = true;
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  tcp::endpoint target_;
  std::thread accepter_;
  std::vector<std::thread> pumps_;
  mutable std::mutex mu_;
  std::condition_variable seen_cv_;
  std::vector<std::shared_ptr<Link>> links_;
  std::vector<Seen> seen_;
  std::string hold_runner_after_;
  bool hold_server_ = false;
  std::atomic<int> accepted_{0};
  std::atomic<bool> stopping_{false};
};

Pair start_both(const TempDir& dir) {
  Pair p;
  p.server = std::make_unique<Process>(
      MORVALIX_SERVER_BIN,
      std::map<std::string, std::string>{
          {"XDG_CONFIG_HOME", dir.path}, {"MORVALIX_ADDR", "127.0.0.1:0"}, {"MORVALIX_MOBILE_ADDR", "127.0.0.1:0"}});
  EXPECT_TRUE(p.server->wait_for_stderr("INFO listening", 30s)) << p.server->stderr_text();
  if (auto bytes = fs::read_file(dir.path + "/morvalix/connection.json")) {
    auto j = json::parse(*bytes);
    p.addr = j.at("addr").get<std::string>();
    p.token = j.at("token").get<std::string>();
  }
  std::filesystem::create_directories(dir.path + "/ws");
  p.runner = std::make_unique<Process>(
      MORVALIX_RUNNER_BIN,
      std::map<std::string, std::string>{
          {"XDG_CONFIG_HOME", dir.path}, {"MORVALIX_ENABLE_ECHO", "1"}, {"MORVALIX_WORKSPACE", dir.path + "/ws"}});
  return p;
}

// Whether the server accepted the runner's link: the runner reports every
// refused or failed attempt as a "runner: websocket" line.
bool link_refused(Process& runner) { return runner.wait_for_stderr("runner: websocket", 3s); }

// A connection file of the runner's own, naming `addr`.
std::string write_connection(const TempDir& dir, const std::string& addr, const std::string& token) {
  const std::string file = dir.path + "/runner-connection.json";
  const std::string tmp = file + ".tmp";
  std::ofstream(tmp) << json{{"addr", addr}, {"token", token}}.dump();
  std::filesystem::permissions(tmp, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  std::filesystem::rename(tmp, file);
  return file;
}

// The runner with the echo provider; `conn_file` empty means the server's own
// connection file in the data folder.
std::unique_ptr<Process> start_runner(const TempDir& dir, const std::string& conn_file = "") {
  std::filesystem::create_directories(dir.path + "/ws");
  std::map<std::string, std::string> env{
      {"XDG_CONFIG_HOME", dir.path}, {"MORVALIX_ENABLE_ECHO", "1"}, {"MORVALIX_WORKSPACE", dir.path + "/ws"}};
  if (!conn_file.empty()) env["MORVALIX_CONNECTION_FILE"] = conn_file;
  return std::make_unique<Process>(MORVALIX_RUNNER_BIN, env);
}


// Polls `done` until it holds or `limit` passes.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// GET /v1/events from the start, read as envelopes in the order they came.
class EventStream {
 public:
  explicit EventStream(const StartedServer& s) : conn_(s.addr) {
    EXPECT_TRUE(conn_.ok());
    conn_.send("GET /v1/events HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + s.token + "\r\n\r\n");
  }
  // Reads until `done` holds for the envelopes so far or `limit` passes.
  const std::vector<json>& until(const std::function<bool(const std::vector<json>&)>& done,
                                 std::chrono::milliseconds limit = 15s) {
    const auto deadline = Clock::now() + limit;
    while (!done(events_) && Clock::now() < deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      // Any new byte ends the read; the parse below decides whether it was enough.
      const std::string all = conn_.read_until(std::string(1, '\x01'), std::min(left, 100ms));
      parse(all);
    }
    return events_;
  }
  // Until an envelope of `run` with `type` came.
  const std::vector<json>& until_type(const std::string& run, const std::string& type,
                                      std::chrono::milliseconds limit = 15s) {
    return until([&](const std::vector<json>& es) { return find(es, run, type) != nullptr; }, limit);
  }
  static const json* find(const std::vector<json>& es, const std::string& run, const std::string& type) {
    for (const auto& e : es) {
      if (e.value("run_id", "") == run && e.value("type", "") == type) return &e;
    }
    return nullptr;
  }
  const std::vector<json>& events() const { return events_; }

 private:
  // De-chunks what was read so far and takes every whole "stream" event.
  void parse(const std::string& all) {
    const auto head = all.find("\r\n\r\n");
    if (head == std::string::npos) return;
    std::string body;
    std::size_t at = head + 4;
    while (true) {
      const auto eol = all.find("\r\n", at);
      if (eol == std::string::npos) break;
      const std::size_t size = std::stoul(all.substr(at, eol - at), nullptr, 16);
      if (all.size() < eol + 2 + size + 2) break;
      body += all.substr(eol + 2, size);
      at = eol + 2 + size + 2;
    }
    events_.clear();
    std::size_t pos = 0;
    while (true) {
      const auto end = body.find("\n\n", pos);
      if (end == std::string::npos) break;
      const std::string block = body.substr(pos, end - pos);
      pos = end + 2;
      if (block.find("event: stream\n") == std::string::npos) continue;
      const auto data = block.find("data: ");
      if (data == std::string::npos) continue;
      events_.push_back(json::parse(block.substr(data + 6)));
    }
  }
  testing::Conn conn_;
  std::vector<json> events_;
};

void create_thread(const StartedServer& s, const std::string& id) {
  auto r = s.call("PUT", "/v1/threads/" + id, R"({"project_id":"drafts","provider":"echo","title":"e2e"})");
  ASSERT_EQ(r.status / 100, 2) << r.body;
}

std::string start_run(const StartedServer& s, const std::string& thread, const std::string& request,
                      const std::string& text) {
  json body = {{"client_request_id", request}, {"thread_id", thread}, {"provider", "echo"}, {"text", text}};
  auto r = s.call("POST", "/v1/runs", body.dump());
  EXPECT_EQ(r.status, 202) << r.body << s.proc->stderr_text();
  if (r.status != 202) return "";
  return json::parse(r.body).at("run_id").get<std::string>();
}

// The server lists the runner's providers once its hello came.
bool runner_linked(const StartedServer& s) {
  return eventually(
      [&] {
        auto r = s.call("GET", "/v1/providers");
        return r.status == 200 && r.body.find("\"echo\"") != std::string::npos;
      },
      20s);
}

// What the echo provider says for a run, after the server's acceptance.
const std::vector<std::string> kEchoTypes = {"run.started", "message.started", "message.delta", "message.completed",
                                             "run.completed"};

// The envelopes of `run` in the stream: accepted first, then the runner's
// echo events with event ids run:1..5 in seq order, each exactly once.
void expect_echo_run(const std::vector<json>& stream, const std::string& run, const std::string& text) {
  std::set<std::string> ids;
  for (const auto& e : stream) {
    EXPECT_TRUE(ids.insert(e.at("event_id").get<std::string>()).second) << "repeated " << e.dump();
  }
  std::vector<json> mine;
  for (const auto& e : stream) {
    if (e.value("run_id", "") == run) mine.push_back(e);
  }
  ASSERT_EQ(mine.size(), 1 + kEchoTypes.size()) << json(mine).dump(1);
  EXPECT_EQ(mine[0].at("event_id"), "srv:" + run + ":0");
  EXPECT_EQ(mine[0].at("type"), "run.accepted");
  std::int64_t cursor = mine[0].at("server_cursor").get<std::int64_t>();
  for (std::size_t i = 0; i < kEchoTypes.size(); ++i) {
    const auto& e = mine[i + 1];
    EXPECT_EQ(e.at("event_id"), run + ":" + std::to_string(i + 1)) << e.dump();
    EXPECT_EQ(e.at("seq"), i + 1) << e.dump();
    EXPECT_EQ(e.at("type"), kEchoTypes[i]) << e.dump();
    EXPECT_GT(e.at("server_cursor").get<std::int64_t>(), cursor) << e.dump();
    cursor = e.at("server_cursor").get<std::int64_t>();
  }
  EXPECT_EQ(mine[1].at("payload").at("provider"), "echo");
  EXPECT_EQ(mine[3].at("payload").at("text"), text) << mine[3].dump();
}

// The stored events of `run` as "event_id seq type" lines in store order.
std::vector<std::string> stored_events(const std::string& db, const std::string& run) {
  const std::string out =
      sql(db, "SELECT event_id || ' ' || seq || ' ' || type FROM events WHERE run_id = '" + run + "' ORDER BY cursor;");
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < out.size()) {
    auto eol = out.find('\n', pos);
    if (eol == std::string::npos) eol = out.size();
    lines.push_back(out.substr(pos, eol - pos));
    pos = eol + 1;
  }
  return lines;
}

// The store holds every event id once and the runner's seq of `run` runs
// 1, 2, 3, ... without a gap, ending in `last`.
void expect_stored_once_without_gap(const std::string& db, const std::string& run, std::uint64_t last) {
  EXPECT_EQ(sql(db, "SELECT event_id FROM events GROUP BY event_id HAVING COUNT(*) > 1;"), "");
  const std::string seqs = sql(db, "SELECT group_concat(seq, ',') FROM (SELECT seq FROM events WHERE run_id = '" + run +
                                       "' AND event_id NOT LIKE 'srv:%' ORDER BY seq);");
  std::string want;
  for (std::uint64_t i = 1; i <= last; ++i) want += (i > 1 ? "," : "") + std::to_string(i);
  EXPECT_EQ(seqs, want);
}

bool is_kind(const Seen& s, const char* kind) { return s.msg.is_object() && s.msg.value("kind", "") == kind; }

// The transport sequence number of the runner's frame that carries `event_id`.
std::uint64_t tseq_of(const std::vector<Seen>& seen, const std::string& event_id) {
  for (const auto& s : seen) {
    if (s.from_runner && is_kind(s, "event") && s.msg.at("event").value("event_id", "") == event_id) {
      return s.msg.at("tseq").get<std::uint64_t>();
    }
  }
  return 0;
}

// A server and a runner that reaches it through the relay.
struct Linked {
  StartedServer server;
  std::unique_ptr<CuttableProxy> proxy;
  std::string conn_file;
  std::unique_ptr<Process> runner;
};

Linked link_through_proxy(const TempDir& dir) {
  Linked l;
  l.server = testing::start_server(MORVALIX_SERVER_BIN, dir);
  l.proxy = std::make_unique<CuttableProxy>(l.server.addr);
  l.conn_file = write_connection(dir, l.proxy->addr(), l.server.token);
  l.runner = start_runner(dir, l.conn_file);
  EXPECT_TRUE(l.proxy->wait_for([](const Seen& s) { return !s.from_runner && is_kind(s, "welcome"); }, 20s))
      << l.runner->stderr_text();
  return l;
}

void stop(Process& p) {
  p.signal(SIGTERM);
  EXPECT_TRUE(p.wait(10s).has_value()) << p.stderr_text();
}

TEST(RunnerLink, RunnerIsWelcomedByTheServerAndBothStop) {
  TempDir dir;
  auto p = start_both(dir);
  ASSERT_FALSE(p.addr.empty());
  ASSERT_FALSE(link_refused(*p.runner)) << p.runner->stderr_text();
  // Past the 5 s welcome wait: a server that took the hello and welcomed
  // this instance leaves the runner silent (no legacy fallback, no refused
  // welcome, no failed attempt, no waiting for a connection file).
  std::this_thread::sleep_for(6500ms);
  const std::string log = p.runner->stderr_text();
  for (const char* line : {"waiting for server", "no welcome", "invalid welcome", "runner: websocket"}) {
    EXPECT_EQ(log.find(line), std::string::npos) << line << "\n" << log;
  }
  p.runner->signal(SIGTERM);
  auto rs = p.runner->wait(7s);
  ASSERT_TRUE(rs.has_value()) << p.runner->stderr_text();
  EXPECT_TRUE(WIFEXITED(*rs) && WEXITSTATUS(*rs) == 0);
  p.server->signal(SIGTERM);
  EXPECT_TRUE(p.server->wait(20s).has_value());
}

TEST(RunnerLink, CutConnectionIsResumedWithTheSameInstance) {
  TempDir dir;
  auto p = start_both(dir);
  ASSERT_FALSE(p.addr.empty());
  // A second runner, behind the proxy, replaces the first one's link.
  p.runner->signal(SIGTERM);
  ASSERT_TRUE(p.runner->wait(7s).has_value());
  CuttableProxy proxy(p.addr);
  const std::string conn_file = write_connection(dir, proxy.addr(), p.token);
  Process runner(MORVALIX_RUNNER_BIN, {{"XDG_CONFIG_HOME", dir.path},
                                       {"MORVALIX_CONNECTION_FILE", conn_file},
                                       {"MORVALIX_ENABLE_ECHO", "1"},
                                       {"MORVALIX_WORKSPACE", dir.path + "/ws"}});
  ASSERT_FALSE(runner.wait_for_stderr("runner: websocket", 3s)) << runner.stderr_text();
  ASSERT_EQ(proxy.accepted(), 1) << runner.stderr_text();
  std::this_thread::sleep_for(1s);
  proxy.cut();
  // The runner sees the drop (a clean end of stream, so no line), reconnects
  // at once and its hello (same instance, resume record) is welcomed: no
  // legacy fallback follows.
  for (int i = 0; i < 50 && proxy.accepted() < 2; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(proxy.accepted(), 2);
  std::this_thread::sleep_for(6500ms);
  const std::string log = runner.stderr_text();
  for (const char* line : {"no welcome", "invalid welcome", "waiting for server"}) {
    EXPECT_EQ(log.find(line), std::string::npos) << line << "\n" << log;
  }
  EXPECT_EQ(proxy.accepted(), 2) << log;  // no further drops
  runner.signal(SIGTERM);
  EXPECT_TRUE(runner.wait(7s).has_value());
}

TEST(EchoRun, StreamsFromAcceptedToCompletedOnce) {
  TempDir dir;
  auto s = testing::start_server(MORVALIX_SERVER_BIN, dir);
  auto runner = start_runner(dir);
  ASSERT_TRUE(runner_linked(s)) << runner->stderr_text();
  create_thread(s, "t1");
  EventStream stream(s);

  const auto run = start_run(s, "t1", "req-1", "hello echo");
  ASSERT_FALSE(run.empty());
  const auto& got = stream.until_type(run, "run.completed");
  expect_echo_run(got, run, "hello echo");
  EXPECT_EQ(stored_events(s.db, run).size(), 1 + kEchoTypes.size());
  expect_stored_once_without_gap(s.db, run, kEchoTypes.size());
  EXPECT_TRUE(eventually(
      [&] { return sql(s.db, "SELECT outcome FROM runs WHERE id = '" + run + "';") == "run.completed"; }, 10s))
      << sql(s.db, "SELECT outcome FROM runs WHERE id = '" + run + "';");

  // The thread is free for the next run, which streams the same way.
  const auto second = start_run(s, "t1", "req-2", "again");
  ASSERT_FALSE(second.empty());
  expect_echo_run(stream.until_type(second, "run.completed"), second, "again");
  stop(*runner);
}

TEST(EchoRun, CutMidRunIsResumedWithoutLossOrRepeat) {
  TempDir dir;
  auto l = link_through_proxy(dir);
  create_thread(l.server, "t1");
  EventStream stream(l.server);

  // The server gets the run's first two events; the rest stay in the relay,
  // so the run is half done on the server when the connection drops.
  l.proxy->hold_runner_after("\"type\":\"message.started\"");
  const auto run = start_run(l.server, "t1", "req-1", "through a cut");
  ASSERT_FALSE(run.empty());
  const auto& half = stream.until_type(run, "message.started");
  ASSERT_NE(EventStream::find(half, run, "message.started"), nullptr);
  EXPECT_EQ(EventStream::find(half, run, "run.completed"), nullptr);
  const auto hello = l.proxy->wait_for([](const Seen& s) { return s.from_runner && is_kind(s, "hello"); }, 1s);
  ASSERT_TRUE(hello.has_value());
  l.proxy->cut();

  // The same instance is taken back, with what the server had applied.
  auto welcome =
      l.proxy->wait_for([](const Seen& s) { return s.conn == 2 && !s.from_runner && is_kind(s, "welcome"); }, 15s);
  ASSERT_TRUE(welcome.has_value()) << l.runner->stderr_text();
  EXPECT_EQ(welcome->msg.at("resumed"), true) << welcome->msg.dump();
  EXPECT_EQ(welcome->msg.at("instance_id"), hello->msg.at("instance_id"));
  const auto applied = tseq_of(l.proxy->seen(), run + ":2");
  ASSERT_GT(applied, 0u);
  EXPECT_GE(welcome->msg.at("acked_tseq").get<std::uint64_t>(), applied) << welcome->msg.dump();

  expect_echo_run(stream.until_type(run, "run.completed"), run, "through a cut");
  expect_stored_once_without_gap(l.server.db, run, kEchoTypes.size());
  // The runner sent again only what came after the server's mark, in order:
  // the rest of the run went over the new connection.
  std::uint64_t last = welcome->msg.at("acked_tseq").get<std::uint64_t>();
  std::vector<std::string> resent;
  for (const auto& s : l.proxy->seen()) {
    if (s.conn != 2 || !s.from_runner || !s.msg.contains("tseq")) continue;
    EXPECT_EQ(s.msg.at("tseq").get<std::uint64_t>(), last + 1) << s.msg.dump();
    last = s.msg.at("tseq").get<std::uint64_t>();
    if (is_kind(s, "event")) resent.push_back(s.msg.at("event").at("event_id").get<std::string>());
  }
  EXPECT_EQ(resent, (std::vector<std::string>{run + ":3", run + ":4", run + ":5"}));
  stop(*l.runner);
}

TEST(EchoRun, ServerKilledMidRunKeepsWhatItAcknowledged) {
  TempDir dir;
  auto l = link_through_proxy(dir);
  create_thread(l.server, "t1");
  std::string run;
  std::vector<std::string> acknowledged;
  {
    EventStream stream(l.server);
    l.proxy->hold_runner_after("\"type\":\"message.started\"");
    run = start_run(l.server, "t1", "req-1", "through a crash");
    ASSERT_FALSE(run.empty());
    stream.until_type(run, "message.started");
    // Wait for the server's acknowledgement of the events it applied.
    const auto started = tseq_of(l.proxy->seen(), run + ":2");
    ASSERT_GT(started, 0u);
    auto ack = l.proxy->wait_for(
        [&](const Seen& s) {
          return !s.from_runner && is_kind(s, "ack") && s.msg.at("upto").get<std::uint64_t>() >= started;
        },
        5s);
    ASSERT_TRUE(ack.has_value());
    for (const auto& s : l.proxy->seen()) {
      if (s.from_runner && is_kind(s, "event") && s.msg.at("tseq").get<std::uint64_t>() <= ack->msg.at("upto")) {
        acknowledged.push_back(s.msg.at("event").at("event_id").get<std::string>());
      }
    }
    ASSERT_EQ(acknowledged, (std::vector<std::string>{run + ":1", run + ":2"}));
    l.server.proc->signal(SIGKILL);
    ASSERT_TRUE(l.server.proc->wait(10s).has_value());
  }

  // The restarted server writes a new address and token; the runner finds
  // them in its connection file and comes back by itself.
  auto s = testing::start_server(MORVALIX_SERVER_BIN, dir);
  write_connection(dir, s.addr, s.token);
  EventStream stream(s);
  ASSERT_TRUE(runner_linked(s)) << l.runner->stderr_text();

  const auto& got = stream.until(
      [&](const std::vector<json>& es) {
        return EventStream::find(es, run, "run.interrupted") || EventStream::find(es, run, "run.completed");
      },
      20s);
  const json* interrupted = EventStream::find(got, run, "run.interrupted");
  const bool interrupted_id = interrupted != nullptr;
  if (interrupted) {
    EXPECT_EQ(interrupted->at("event_id"), "srv:" + run + ":recovery");
    EXPECT_EQ(interrupted->at("payload"), json({{"code", "server_restarted"}}));
  }
  EXPECT_TRUE(eventually(
      [&] {
        auto o = sql(s.db, "SELECT outcome FROM runs WHERE id = '" + run + "';");
        return o == "run.interrupted" || o == "run.completed";
      },
      10s));
  // What the killed server acknowledged is still there, once.
  const auto stored = stored_events(s.db, run);
  ASSERT_FALSE(stored.empty());
  EXPECT_EQ(stored[0], "srv:" + run + ":0 0 run.accepted");
  for (std::size_t i = 0; i < acknowledged.size(); ++i) {
    ASSERT_GT(stored.size(), i + 1);
    EXPECT_EQ(stored[i + 1], acknowledged[i] + " " + std::to_string(i + 1) + " " + kEchoTypes[i]);
  }
  EXPECT_EQ(sql(s.db, "SELECT event_id FROM events GROUP BY event_id HAVING COUNT(*) > 1;"), "");
  // The thread takes a new run, which goes through end to end. Its events
  // come after whatever the runner still had to send of the first run.
  const auto next = start_run(s, "t1", "req-2", "after the crash");
  ASSERT_FALSE(next.empty());
  expect_echo_run(stream.until_type(next, "run.completed"), next, "after the crash");
  // The first run ended once: interrupted by the restart, with the rest of
  // its answer left out, or carried on to its completion.
  const auto all = stored_events(s.db, run);
  if (interrupted_id) {
    EXPECT_EQ(all,
              (std::vector<std::string>{"srv:" + run + ":0 0 run.accepted", run + ":1 1 run.started",
                                        run + ":2 2 message.started", "srv:" + run + ":recovery 3 run.interrupted"}));
  } else {
    EXPECT_EQ(all.size(), 1 + kEchoTypes.size());
    expect_stored_once_without_gap(s.db, run, kEchoTypes.size());
  }
  stop(*l.runner);
}

TEST(EchoRun, CancelTwice) {
  TempDir dir;
  auto l = link_through_proxy(dir);
  create_thread(l.server, "t1");
  EventStream stream(l.server);

  // The start and both cancels wait in the relay and reach the runner
  // together, so the run is still live in the runner when the first cancel
  // comes.
  l.proxy->hold_server();
  const auto run = start_run(l.server, "t1", "req-1", "cancel me");
  ASSERT_FALSE(run.empty());
  const std::string route = "/v1/runs/" + run + "/cancel";
  auto first_cancel = l.server.call("POST", route);
  EXPECT_EQ(first_cancel.status, 202) << first_cancel.raw;
  auto second_cancel = l.server.call("POST", route);
  EXPECT_EQ(second_cancel.status, 202) << second_cancel.raw;
  // The commands of the run the server wrote, in order.
  std::vector<json> commands;
  ASSERT_TRUE(eventually(
      [&] {
        commands.clear();
        for (const auto& s : l.proxy->seen()) {
          if (!s.from_runner && s.msg.is_object() && s.msg.value("run_id", "") == run) commands.push_back(s.msg);
        }
        return commands.size() >= 3;
      },
      5s));
  ASSERT_EQ(commands.size(), 3u) << json(commands).dump();
  EXPECT_EQ(commands[0].at("kind"), "run.start");
  EXPECT_EQ(commands[1].at("kind"), "run.cancel");
  EXPECT_EQ(commands[2].at("kind"), "run.cancel");
  EXPECT_NE(commands[1].at("cid"), commands[2].at("cid"));
  l.proxy->release_server();

  auto receipt = [&](const json& cid) -> std::string {
    auto r = l.proxy->wait_for(
        [&](const Seen& s) { return s.from_runner && is_kind(s, "cmd.ack") && s.msg.at("cid") == cid; }, 10s);
    return r ? r->msg.at("status").get<std::string>() : "none";
  };
  EXPECT_EQ(receipt(commands[0].at("cid")), "ok");
  // The echo run sends its whole answer the moment it starts, so whether the
  // first cancel still finds it in the runner's table is a race: "ok" while
  // its task has not been reaped, "unknown_run" once it has. An
  // "unknown_run" is only right for a run whose end the runner had already
  // sent. The second cancel never finds the run: the first took it out.
  const std::string first = receipt(commands[1].at("cid"));
  EXPECT_TRUE(first == "ok" || first == "unknown_run") << first;
  EXPECT_EQ(receipt(commands[2].at("cid")), "unknown_run");
  if (first == "unknown_run") {
    std::uint64_t end_tseq = 0, receipt_tseq = 0;
    for (const auto& s : l.proxy->seen()) {
      if (!s.from_runner) continue;
      if (is_kind(s, "event") && s.msg.at("event").value("run_id", "") == run &&
          s.msg.at("event").value("type", "") == "run.completed") {
        end_tseq = s.msg.at("tseq").get<std::uint64_t>();
      }
      if (is_kind(s, "cmd.ack") && s.msg.at("cid") == commands[1].at("cid")) {
        receipt_tseq = s.msg.at("tseq").get<std::uint64_t>();
      }
    }
    EXPECT_GT(end_tseq, 0u);
    EXPECT_LT(end_tseq, receipt_tseq);
  }

  // The run ends once, as the runner reported it: an "unknown_run" receipt
  // that reached the server before the run's own end would have ended it as
  // interrupted ("runner_disconnected") instead.
  const auto& got = stream.until([&](const std::vector<json>& es) {
    for (const char* t : {"run.cancelled", "run.completed", "run.interrupted"}) {
      if (EventStream::find(es, run, t)) return true;
    }
    return false;
  });
  std::vector<std::string> ends;
  for (const auto& e : got) {
    const auto type = e.value("type", "");
    if (e.value("run_id", "") == run &&
        (type == "run.cancelled" || type == "run.completed" || type == "run.interrupted" || type == "run.failed")) {
      ends.push_back(type);
    }
  }
  ASSERT_EQ(ends.size(), 1u) << json(got).dump(1);
  EXPECT_TRUE(ends[0] == "run.completed" || ends[0] == "run.cancelled") << ends[0];
  EXPECT_TRUE(eventually([&] { return l.server.call("POST", route).status == 404; }, 10s));
  auto after = l.server.call("POST", route);
  EXPECT_EQ(after.status, 404);
  EXPECT_EQ(after.body, "{\"code\":\"run_not_active\"}\n");
  stop(*l.runner);
}

TEST(RunnerLink, ProvidersThroughTheServer) {
  TempDir dir;
  auto s = testing::start_server(MORVALIX_SERVER_BIN, dir);
  // A folder of agent tools that the runner searches first; a tool put
  // there after the runner started is found only by a refresh.
  const std::string bin = dir.path + "/bin";
  std::filesystem::create_directories(bin);
  const char* old_path = std::getenv("PATH");
  const std::string saved = old_path ? old_path : "";
  ::setenv("PATH", (bin + ":" + saved).c_str(), 1);
  auto runner = start_runner(dir);
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_TRUE(runner_linked(s)) << runner->stderr_text();

  auto listed = s.call("GET", "/v1/providers");
  ASSERT_EQ(listed.status, 200) << listed.raw;
  auto ids = [](const std::string& body) {
    std::set<std::string> out;
    const json all = json::parse(body);
    for (const auto& p : all.at("providers")) out.insert(p.at("id").get<std::string>());
    return out;
  };
  const auto before = ids(listed.body);
  EXPECT_TRUE(before.contains("echo")) << listed.body;
  // A tool this machine does not have yet.
  std::pair<std::string, std::string> tool;
  for (const auto& [id, name] : std::vector<std::pair<std::string, std::string>>{
           {"kiro", "kiro-cli"}, {"opencode", "opencode"}, {"cursor", "cursor-agent"}}) {
    if (!before.contains(id)) {
      tool = {id, name};
      break;
    }
  }
  ASSERT_FALSE(tool.first.empty()) << listed.body;
  {
    std::ofstream(bin + "/" + tool.second) << "#!/bin/sh\necho 1.0\n";
    std::filesystem::permissions(bin + "/" + tool.second, std::filesystem::perms::owner_all);
  }
  auto refreshed = s.call("POST", "/v1/providers/refresh");
  ASSERT_EQ(refreshed.status, 200) << refreshed.raw;
  const auto after = ids(refreshed.body);
  EXPECT_TRUE(after.contains("echo")) << refreshed.body;
  EXPECT_TRUE(after.contains(tool.first)) << refreshed.body;
  const json refreshed_list = json::parse(refreshed.body);
  for (const auto& p : refreshed_list.at("providers")) {
    if (p.at("id") == tool.first) {
      EXPECT_EQ(p.value("binary_path", ""), bin + "/" + tool.second) << p.dump();
    }
  }
  // The server keeps the new list.
  EXPECT_EQ(ids(s.call("GET", "/v1/providers").body), after);

  // Without a runner the refresh has nobody to ask.
  stop(*runner);
  testing::Response gone;
  EXPECT_TRUE(eventually(
      [&] {
        gone = s.call("POST", "/v1/providers/refresh");
        return gone.status == 503;
      },
      10s))
      << gone.raw;
  EXPECT_EQ(gone.body, "{\"code\":\"runner_unavailable\"}\n");
}

// Whether pid is a live process (a zombie counts as gone).
bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

TEST(RunnerLink, StopDuringAProviderRefreshEndsAToolThatIgnoresIt) {
  TempDir dir;
  auto s = testing::start_server(MORVALIX_SERVER_BIN, dir);
  const std::string bin = dir.path + "/bin";
  std::filesystem::create_directories(bin);
  const char* old_path = std::getenv("PATH");
  const std::string saved = old_path ? old_path : "";
  ::setenv("PATH", (bin + ":" + saved).c_str(), 1);
  auto runner = start_runner(dir);
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_TRUE(runner_linked(s)) << runner->stderr_text();

  // The claude tool appears after the start and, asked its questions by the
  // refresh, hangs with a child of its own, deaf to SIGTERM.
  const std::string pids = dir.path + "/pids";
  const std::string tool = "claude";
  {
    std::ofstream(bin + "/" + tool) << "#!/bin/sh\ntrap '' TERM\necho $$ >> '" << pids << "'\nsleep 300 &\necho $! >> '"
                                    << pids << "'\nwhile :; do wait; done\n";
    std::filesystem::permissions(bin + "/" + tool, std::filesystem::perms::owner_all);
  }
  // The refresh's answer is never read: the runner stops under it.
  testing::Conn refresh(s.addr);
  ASSERT_TRUE(refresh.ok());
  refresh.send("POST /v1/providers/refresh HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + s.token +
               "\r\nContent-Length: 0\r\n\r\n");
  auto started = [&] {
    std::vector<pid_t> out;
    std::ifstream f(pids);
    for (pid_t p; f >> p;) out.push_back(p);
    return out;
  };
  ASSERT_TRUE(eventually([&] { return started().size() >= 2; }, 20s)) << runner->stderr_text();

  const auto begin = std::chrono::steady_clock::now();
  runner->signal(SIGTERM);
  auto status = runner->wait(3s);
  const auto took = std::chrono::steady_clock::now() - begin;
  ASSERT_TRUE(status.has_value()) << runner->stderr_text();
  EXPECT_LT(took, 3s);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << runner->stderr_text();
  EXPECT_EQ(runner->stderr_text().find("Sanitizer"), std::string::npos) << runner->stderr_text();
  // Nothing the tool started is left.
  for (pid_t pid : started()) {
    EXPECT_TRUE(eventually([&] { return !alive(pid); }, 1s)) << "pid " << pid << " still runs";
    ::kill(pid, SIGKILL);
  }
}

}  // namespace
}  // namespace morvalix::e2e
