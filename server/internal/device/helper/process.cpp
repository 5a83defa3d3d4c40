#include "server/internal/device/helper/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "common/jsonread/parse.h"
#include "common/log/log.h"
#include "server/internal/device/model/model.h"
#include "server/internal/projects/exec.h"

namespace morvalix::device::helper {

namespace {

// How often a waiting caller looks at its context's cancellation, which has
// no signal of its own; a deadline is waited for exactly.
constexpr auto kCancelPoll = 50ms;
// How long the reader may go on after the child ended, for the lines it
// wrote before it ended; past it, something else holds the socket open.
constexpr auto kDrain = 1s;

Context::Clock::time_point wait_limit(const Context& ctx) {
  auto until = Context::Clock::now() + kCancelPoll;
  if (auto d = ctx.deadline(); d && *d < until) until = *d;
  return until;
}

Error failed() { return model::make_error(model::kFailed); }

// NaN and infinities have no JSON form.
bool encodable(const json::Value& v) {
  if (v.is_number_float()) return std::isfinite(v.get<double>());
  if (v.is_structured()) {
    for (const auto& e : v) {
      if (!encodable(e)) return false;
    }
  }
  return true;
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL: a helper that went away fails this write, not the server.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// A descriptor of ours moved above the standard three, so that the child's
// dup2 onto 0, 1 and 2 cannot clobber it.
fs::Fd above_std(int fd) {
  fs::Fd moved(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
  ::close(fd);
  return moved;
}

}  // namespace

Result<std::shared_ptr<Process>> Process::Start(const Command& cmd, Logger logger, Publish publish,
                                                Clock::time_point started) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    log::warn("tessdrive start", {{"err", errno_error("socketpair", errno)}});
    return morvalix::fail(failed());
  }
  fs::Fd ours(sv[0]);
  fs::Fd theirs = above_std(sv[1]);
  int ep[2];
  if (!theirs || ::pipe2(ep, O_CLOEXEC) != 0) {
    log::warn("tessdrive start", {{"err", errno_error("descriptors", errno)}});
    return morvalix::fail(failed());
  }
  fs::Fd err_r(ep[0]);
  fs::Fd err_w = above_std(ep[1]);
  if (!err_w) {
    log::warn("tessdrive start", {{"err", errno_error("descriptors", errno)}});
    return morvalix::fail(failed());
  }

  // Its own session, as the browser's processes: a kill of the group reaches
  // whatever it started, and nothing can reach the server's terminal.
  projects::SessionSpawn sa;
  // One socket is both its standard input and output.
  posix_spawn_file_actions_adddup2(&sa.actions, theirs.get(), 0);
  posix_spawn_file_actions_adddup2(&sa.actions, theirs.get(), 1);
  posix_spawn_file_actions_adddup2(&sa.actions, err_w.get(), 2);
  posix_spawn_file_actions_addclosefrom_np(&sa.actions, 3);
  auto argv = projects::ExecList(&cmd.path, cmd.args);
  auto envp = projects::ExecList(nullptr, cmd.env);
  pid_t pid = -1;
  // The path is absolute and resolved: no shell, no PATH search.
  if (int rc = ::posix_spawn(&pid, cmd.path.c_str(), &sa.actions, &sa.attr, argv.data(), envp.data()); rc != 0) {
    log::warn("tessdrive start", {{"path", cmd.path}, {"err", errno_error("exec", rc)}});
    return morvalix::fail(failed());
  }
  theirs = fs::Fd();
  err_w = fs::Fd();
  return std::shared_ptr<Process>(
      new Process(pid, std::move(ours), std::move(err_r), std::move(logger), std::move(publish), started));
}

Process::Process(pid_t pid, fs::Fd sock, fs::Fd err, Logger logger, Publish publish, Clock::time_point started)
    : pid_(pid),
      sock_(std::move(sock)),
      err_(std::move(err)),
      logger_(std::move(logger)),
      publish_(std::move(publish)),
      started_(started) {
  writer_ = std::thread([this] { write_loop(); });
  reader_ = std::thread([this] { read_loop(); });
  stderr_reader_ = std::thread([this] { stderr_loop(); });
  waiter_ = std::thread([this] { wait_loop(); });
}

Process::~Process() { close(); }

bool Process::dead() const { return dead_.load(); }

void Process::Slot::give(Response r) {
  {
    std::lock_guard lock(mu);
    if (reply) return;
    reply = std::move(r);
  }
  cv.notify_one();
}

void Process::fail() {
  std::unordered_map<std::string, std::shared_ptr<Slot>> failing;
  {
    std::lock_guard lock(mu_);
    if (dead_) return;
    dead_ = true;
    failing.swap(pending_);
  }
  for (auto& [id, slot] : failing) slot->give(Response{std::nullopt, failed()});
  // Under out_mu_, so that a writer or caller that saw it alive is waiting already.
  std::lock_guard lock(out_mu_);
  out_cv_.notify_all();
  room_cv_.notify_all();
}

Result<void> Process::call(const Context& ctx, std::string_view method, const json::Value& params,
                           const ResultSink& result) {
  if (auto e = ctx.err()) return morvalix::fail(*e);
  auto slot = std::make_shared<Slot>();
  std::string id;
  {
    std::lock_guard lock(mu_);
    if (dead_) return morvalix::fail(failed());
    if (pending_.size() >= kMaxPending) return morvalix::fail(model::make_error(model::kBusy));
    id = "dsv-" + std::to_string(++next_);
    pending_.emplace(id, slot);
  }
  // However the call ends, its entry goes, so a late answer is dropped. An
  // entry that was answered (or failed) is gone already.
  struct Unregister {
    Process* p;
    const std::string& id;
    bool answered = false;
    ~Unregister() {
      if (answered) return;
      std::lock_guard lock(p->mu_);
      p->pending_.erase(id);
    }
  } unregister{this, id};

  if (!encodable(params)) return morvalix::fail(model::make_error(model::kInvalid));
  json::Writer w;
  w.begin_object().member("jsonrpc", "2.0").member("id", id).member("method", method).key("params");
  if (params.is_null()) {
    w.begin_object().end_object();
  } else {
    w.value(params);
  }
  w.end_object();
  std::string line = w.take();
  if (line.size() >= kMaxLine) return morvalix::fail(model::make_error(model::kInvalid));
  line.push_back('\n');

  bool wake_writer = false;
  {
    std::unique_lock lock(out_mu_);
    while (!dead_ && out_.size() >= kLineQueue) {
      if (auto e = ctx.err()) return morvalix::fail(*e);
      room_cv_.wait_until(lock, wait_limit(ctx));
    }
    if (dead_) return morvalix::fail(failed());
    // The writer sleeps only on an empty queue and takes all of it at once.
    wake_writer = out_.empty();
    out_.push_back(std::move(line));
  }
  if (wake_writer) out_cv_.notify_one();

  Response resp;
  {
    std::unique_lock lock(slot->mu);
    while (!slot->reply) {
      if (auto e = ctx.err()) return morvalix::fail(*e);
      slot->cv.wait_until(lock, wait_limit(ctx));
    }
    resp = std::move(*slot->reply);
  }
  unregister.answered = true;
  if (resp.err) return morvalix::fail(*resp.err);
  if (result) {
    if (auto r = result(resp.result ? &*resp.result : nullptr); !r) return morvalix::fail(failed());
  }
  return {};
}

void Process::write_loop() {
  for (;;) {
    std::string batch;
    {
      std::unique_lock lock(out_mu_);
      out_cv_.wait(lock, [&] { return dead_ || !out_.empty(); });
      if (dead_) return;
      // Every line waiting goes in one write: each still goes whole.
      while (!out_.empty()) {
        batch += out_.front();
        out_.pop_front();
      }
      room_cv_.notify_all();
    }
    if (!send_all(sock_.get(), batch)) {
      fail();
      return;
    }
  }
}

void Process::read_loop() {
  std::vector<char> buf(kReadStart);
  std::size_t len = 0;
  for (bool reading = true; reading;) {
    if (len == buf.size()) {
      // A line that fills the largest buffer has no room for its line feed.
      if (buf.size() >= kMaxLine) break;
      buf.resize(std::min(buf.size() * 2, kMaxLine));
    }
    ssize_t n = ::recv(sock_.get(), buf.data() + len, buf.size() - len, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    const std::size_t end = len + static_cast<std::size_t>(n);
    std::size_t from = 0;
    for (std::size_t scan = len; scan < end;) {
      auto* nl = static_cast<const char*>(std::memchr(buf.data() + scan, '\n', end - scan));
      if (nl == nullptr) break;
      const auto at = static_cast<std::size_t>(nl - buf.data());
      std::string_view line(buf.data() + from, at - from);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (!receive(line)) {
        reading = false;
        break;
      }
      from = at + 1;
      scan = from;
    }
    if (!reading) break;
    std::memmove(buf.data(), buf.data() + from, end - from);
    len = end - from;
  }
  fail();
  std::lock_guard lock(mu_);
  reader_ended_ = true;
  end_cv_.notify_all();
}

bool Process::receive(std::string_view line) {
  auto parsed = jsonread::parse(line, {.duplicates = jsonread::Duplicates::last_wins});
  if (!parsed || !parsed->is_object()) return false;
  json::Ordered& msg = *parsed;
  auto rpc = msg.find("jsonrpc");
  if (rpc == msg.end() || !rpc->is_string() || rpc->get_ref<const std::string&>() != "2.0") return false;
  // A member that is absent or null reads as empty; one of another type makes
  // the line unreadable.
  auto text = [&](const char* key, std::string& out) {
    auto it = msg.find(key);
    if (it == msg.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  std::string id;
  std::string method;
  if (!text("id", id) || !text("method", method)) return false;
  std::optional<Error> err;
  if (auto e = msg.find("error"); e != msg.end() && !e->is_null()) {
    if (!e->is_object()) return false;
    std::string message;
    auto m = e->find("message");
    if (m != e->end() && !m->is_null()) {
      if (!m->is_string()) return false;
      message = m->get<std::string>();
    }
    err = model::make_error(message);
  }
  if (id.empty()) {
    Notification n;
    n.Method = std::move(method);
    if (auto p = msg.find("params"); p != msg.end()) n.Params = std::move(*p);
    publish_(std::move(n));
    return true;
  }
  Response resp;
  if (auto r = msg.find("result"); r != msg.end()) resp.result = std::move(*r);
  resp.err = std::move(err);
  std::shared_ptr<Slot> slot;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(id);
    // Not asked, or its caller gave up: dropped.
    if (it == pending_.end()) return true;
    slot = std::move(it->second);
    pending_.erase(it);
  }
  slot->give(std::move(resp));
  return true;
}

void Process::stderr_loop() {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(err_.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    if (logger_) logger_(std::string_view(buf, static_cast<std::size_t>(n)));
  }
}

void Process::wait_loop() {
  siginfo_t info{};
  // Not reaped yet: the group id keeps naming this child's group alone.
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  // Whatever it started goes with it, and with them the last holders of the
  // socket and the error pipe.
  ::kill(-pid_, SIGKILL);
  {
    std::unique_lock lock(mu_);
    if (!end_cv_.wait_for(lock, kDrain, [&] { return reader_ended_; })) {
      lock.unlock();
      ::shutdown(sock_.get(), SHUT_RDWR);
      lock.lock();
      end_cv_.wait(lock, [&] { return reader_ended_; });
    }
  }
  // Dead before reaped: once the pid is gone, no call can reach this process.
  fail();
  {
    std::lock_guard lock(reap_mu_);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }
  std::lock_guard lock(mu_);
  waited_ = true;
  end_cv_.notify_all();
}

void Process::close() {
  std::lock_guard closing(close_mu_);
  if (std::exchange(closed_, true)) return;
  ::shutdown(sock_.get(), SHUT_WR);
  fail();
  {
    std::unique_lock lock(mu_);
    if (!end_cv_.wait_for(lock, kCloseGrace, [&] { return waited_; })) {
      lock.unlock();
      {
        std::lock_guard reap(reap_mu_);
        if (!reaped_) ::kill(-pid_, SIGKILL);
      }
      lock.lock();
      end_cv_.wait(lock, [&] { return waited_; });
    }
  }
  waiter_.join();
  reader_.join();
  writer_.join();
  stderr_reader_.join();
}

}  // namespace morvalix::device::helper
