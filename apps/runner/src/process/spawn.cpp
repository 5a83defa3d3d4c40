/*
 * Starts a child process in its own group and turns its standard output, standard error and exit
 * status into one queue of items. start builds the pipes, spawns the child and launches two
 * detached coroutines, pump and drain_stderr, which feed the shared state through send while
 * next_output takes items out. ready wakes the receiver, room wakes blocked senders, and exit_cell
 * tells the exit waits that the child was reaped. The pump queues Exited once both readers have
 * ended, so output comes before the status. Destroying the Process drops the queue and stops the
 * senders; it does not signal the child.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "apps/runner/src/process/fresh.h"
#include "apps/runner/src/process/process.h"
#include "apps/runner/src/process/shared.h"
#include "apps/runner/src/transport/sleep.h"
#include "common/text/text.h"

extern char** environ;

namespace morvalix::runner::process {

namespace asio = boost::asio;
using boost::system::error_code;
using Descriptor = asio::posix::stream_descriptor;

// start leaves error empty for not_found, so the message has to be built from the program name.
std::string SpawnError::text() const {
  if (kind == Kind::not_found) return "program not found: " + program;
  return error.message();
}

// Re-encodes raw one character at a time, with U+FFFD for a byte that does not decode, into at
// most kStderrLineBytes bytes of valid UTF-8. The bytes FF 41 become EF BF BD 41: the result can
// be longer than the input, so the limit is checked on out and not on raw.
std::string stderr_line(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size();) {
    auto r = text::decode_rune(raw, i);
    std::size_t before = out.size();
    text::append_utf8(out, r.valid ? r.cp : U'\uFFFD');
    if (out.size() > kStderrLineBytes) {
      // The character that would cross the limit is left out whole.
      out.resize(before);
      break;
    }
    i += static_cast<std::size_t>(r.valid ? r.len : 1);
  }
  return out;
}

// ---- the shared queue ----

asio::awaitable<bool> Process::Shared::send(Output item) {
  while (true) {
    // Taken before the check under the lock, so room made between the unlock and the wait below is
    // not missed; with the order reversed the sender could sleep beside a queue that has space.
    const auto t = room.ticket();
    {
      std::lock_guard lock(mu);
      // Comes before the size check: the destructor empties the queue, so a sender it wakes would
      // otherwise find room and queue an item nobody reads.
      if (receiver_gone) co_return false;
      if (items.size() < kOutputQueue) {
        items.push_back(std::move(item));
        ready.notify_all();
        co_return true;
      }
    }
    co_await room.wait(t);
  }
}

// The flag is set before the notification, so a woken waiter that looks again finds it true.
void Process::Shared::set_exited() {
  exited = true;
  exit_cell.notify_all();
}

// ---- the handle ----

Process::Process(std::shared_ptr<Shared> shared, std::unique_ptr<framing::PipeWriter> pipe, std::uint32_t pid)
    : stdin_pipe(std::move(pipe)), shared_(std::move(shared)), pid_(pid) {}

// Dropping the handle is how the receiver goes away. The flag is set before room is notified, so
// senders blocked on a full queue wake, see it and return false.
Process::~Process() {
  if (!shared_) return;  // moved from
  {
    std::lock_guard lock(shared_->mu);
    shared_->receiver_gone = true;
    shared_->items.clear();
  }
  shared_->room.notify_all();
  if (stdin_pipe) stdin_pipe->close();
}

asio::awaitable<std::optional<Output>> Process::next() { return next_output(shared_); }

// Takes the oldest item or suspends until one comes; nullopt means the queue has ended. Items are
// looked at before finished, so what was queued before the end is still delivered.
asio::awaitable<std::optional<Output>> next_output(std::shared_ptr<Process::Shared> sh) {
  while (true) {
    const auto t = sh->ready.ticket();
    {
      std::lock_guard lock(sh->mu);
      if (!sh->items.empty()) {
        Output o = std::move(sh->items.front());
        sh->items.pop_front();
        sh->room.notify_all();
        co_return o;
      }
      if (sh->finished) co_return std::nullopt;
    }
    co_await sh->ready.wait(t);
  }
}

// Can be true before the receiver gets to Exited, which waits its turn in the queue.
bool Process::has_exited() const { return shared_->exited; }

asio::awaitable<bool> Process::wait_exit(std::chrono::milliseconds limit) const { return wait_exited(shared_, limit); }

// True once the child was reaped, false when limit passes first. The flag is tested before the
// deadline, so a limit of zero on an ended process still gives true.
asio::awaitable<bool> wait_exited(std::shared_ptr<Process::Shared> sh, std::chrono::milliseconds limit) {
  const auto now = std::chrono::steady_clock::now();
  // A limit too large for a deadline means no deadline.
  const bool bounded = limit < std::chrono::steady_clock::time_point::max() - now;
  const auto deadline = bounded ? now + limit : std::chrono::steady_clock::time_point::max();
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  while (true) {
    const auto t = sh->exit_cell.ticket();
    if (sh->exited) co_return true;
    if (bounded && std::chrono::steady_clock::now() >= deadline) co_return false;
    error_code ec;
    auto exiting = sh->exit_cell.wait(t);
    auto expiring = timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    const bool woken = co_await transport::first(std::move(exiting), std::move(expiring));
    // The timer ended first; the flag is read once more in case the child was reaped in the
    // meantime.
    if (!woken) co_return sh->exited.load();
  }
}

// ---- standard input ----

namespace {

class StdinPipe : public framing::PipeWriter {
 public:
  explicit StdinPipe(Descriptor d) : d_(std::move(d)) {}
  // bytes is taken by value, so the buffer lives in the coroutine frame while the write is under
  // way. A closed pipe, a write error and a short write all give false.
  asio::awaitable<bool> write_all(std::string bytes) override {
    if (!d_.is_open()) co_return false;
    error_code ec;
    std::size_t n = co_await asio::async_write(d_, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec && n == bytes.size();
  }
  void close() override {
    error_code ec;
    d_.close(ec);
  }

 private:
  Descriptor d_;
};

// ---- the readers ----

asio::awaitable<void> read_frames(std::shared_ptr<Process::Shared> sh, Descriptor out) {
  // Carries an unfinished line from one read to the next, so a line split over two reads comes out
  // whole.
  framing::LineFramer framer(framing::kMaxLineBytes);
  std::vector<char> buf(kReadBuffer);
  while (true) {
    error_code ec;
    std::size_t n = co_await out.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec || n == 0) break;
    for (auto& f : framer.push(std::string_view(buf.data(), n))) {
      Output item = std::visit([](auto&& v) -> Output { return std::move(v); }, std::move(f));
      // A full queue suspends the reader here. The pipe then fills up, and a child that writes
      // faster than the receiver reads is slowed down by it.
      const bool sent = co_await sh->send(std::move(item));
      if (!sent) co_return;  // receiver gone: the pipe closes here
    }
  }
  // A last line without a newline is still in the framer when the stream ends.
  if (auto f = framer.take_line()) {
    Output item = std::visit([](auto&& v) -> Output { return std::move(v); }, std::move(*f));
    co_await sh->send(std::move(item));
  }
}

// Reads standard error line by line. Bytes that are not UTF-8 are replaced,
// never fatal: a reader that stopped would leave the child blocked on a full
// pipe. Only the first bytes of a long line are kept.
asio::awaitable<void> drain_stderr(std::shared_ptr<Process::Shared> sh, Descriptor err) {
  // A UTF-8 character has up to 4 bytes, so one that starts within the limit is kept whole;
  // stderr_line can then drop it rather than meet a broken one.
  constexpr std::size_t kKeep = kStderrLineBytes + 4;  // enough to cut at a boundary
  std::vector<char> buf(kStderrBuffer);
  std::string line;
  bool have_line = false;
  // Makes one item of the collected bytes and resets for the next line. v points into line, so the
  // clear must follow the copy made by stderr_line.
  auto flush = [&]() -> std::optional<Output> {
    std::string_view v = line;
    if (!v.empty() && v.back() == '\r') v.remove_suffix(1);
    Output o = Stderr{stderr_line(v)};
    line.clear();
    have_line = false;
    return o;
  };
  while (true) {
    error_code ec;
    std::size_t n = co_await err.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec || n == 0) break;
    std::string_view chunk(buf.data(), n);
    while (!chunk.empty()) {
      auto nl = chunk.find('\n');
      std::string_view piece = chunk.substr(0, nl);
      // Bytes past kKeep are read and dropped, so a line without end takes bounded memory.
      if (line.size() < kKeep) line.append(piece.substr(0, kKeep - line.size()));
      // Set for an empty piece too: a, newline, newline, b gives three items, the second empty,
      // while a stream ending right after a newline adds none.
      have_line = true;
      if (nl == std::string_view::npos) break;
      chunk.remove_prefix(nl + 1);
      auto item = flush();
      const bool sent = co_await sh->send(std::move(*item));
      if (!sent) co_return;
    }
  }
  if (have_line) {
    auto item = flush();
    co_await sh->send(std::move(*item));
  }
}

// Waits for the child to be reaped: a pidfd becomes readable when the child
// exits; without pidfds the status is polled.
asio::awaitable<std::optional<int>> reap(pid_t pid) {
  auto ex = co_await asio::this_coro::executor;
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    Descriptor d(ex, pidfd);
    error_code ec;
    co_await d.async_wait(Descriptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
  }
  asio::steady_timer timer(ex);
  while (true) {
    int status = 0;
    // After the pidfd wait the child is expected to have ended, so waitpid may block. Without a
    // pidfd WNOHANG keeps the event loop free, and 0 means still running.
    pid_t r = ::waitpid(pid, &status, pidfd >= 0 ? 0 : WNOHANG);
    if (r == pid) co_return status;
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) co_return std::nullopt;
    timer.expires_after(std::chrono::milliseconds(20));
    error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

// Ties the child to the life of the pump. It is not copyable, because a copy's destructor would
// kill the same pid a second time.
struct ReapState {
  explicit ReapState(pid_t p) : pid(p) {}
  ReapState(const ReapState&) = delete;
  pid_t pid;
  bool reaped = false;
  // The pump torn down before its child was reaped (the runtime stopping):
  // the child must not outlive the handle that could stop it.
  ~ReapState() {
    if (!reaped) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

struct StderrDone {
  std::atomic<bool> done{false};
  transport::Notify cell;
};

// Reads standard output and reaps the child side by side. Reading first could wait on a grandchild
// that still holds the pipe; reaping first could wait on a child blocked on a full one.
asio::awaitable<void> pump(std::shared_ptr<Process::Shared> sh, Descriptor out, pid_t pid, bool sweep,
                           std::shared_ptr<StderrDone> stderr_done) {
  auto state = std::make_shared<ReapState>(pid);
  std::optional<int> status;
  auto waiter = [&]() -> asio::awaitable<void> {
    status = co_await reap(pid);
    // Set as soon as the child is reaped: its number may then go to another process, which the
    // destructor of ReapState would hit.
    state->reaped = true;
    sh->set_exited();
    // Leftovers in the group may hold the output pipes open; ending them lets the readers reach
    // end of file.
    if (sweep) {
      co_await end_leftovers(pid);
      forget_group(pid);
    }
  };
  // Named first: GCC 12 mishandles temporaries inside co_await expressions.
  auto reader = read_frames(sh, std::move(out));
  auto reaper = waiter();
  co_await transport::both(std::move(reader), std::move(reaper));
  while (true) {
    const auto t = stderr_done->cell.ticket();
    if (stderr_done->done) break;
    co_await stderr_done->cell.wait(t);
  }
  {
    // Exited goes last, waiting for room like every other item.
    Output last = Exited{status};
    // send locks the same mutex, so the lock is taken after it. finished must follow too, or the
    // receiver could be told of the end while Exited still waits for room.
    co_await sh->send(std::move(last));
    std::lock_guard lock(sh->mu);
    sh->finished = true;
  }
  sh->ready.notify_all();
}

// Closes its descriptor on every early return of start. release hands the descriptor on and leaves
// -1, which the destructor skips.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

std::vector<std::string> child_environment(const ProcessSpec& spec) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  for (const auto& [name, value] : spec.env) {
    // The = must follow the name directly: setting PATH removes PATH=/bin but keeps PATH_INFO=x.
    // The old entry goes first, so the child does not see the name twice.
    std::erase_if(env, [&](const std::string& kv) { return kv.size() > name.size() && kv.compare(0, name.size(), name) == 0 && kv[name.size()] == '='; });
    env.push_back(name + "=" + value);
  }
  return env;
}

}  // namespace

// A coroutine that holds spec by reference: the caller must keep it alive until the await is done.
asio::awaitable<std::expected<Process, SpawnError>> start(const ProcessSpec& spec, bool sweep_group) {
  // A child that closes its end of a pipe must not kill the runner on its
  // next write: the write fails with EPIPE instead.
  static std::once_flag sigpipe_once;
  std::call_once(sigpipe_once, [] { ::signal(SIGPIPE, SIG_IGN); });

  auto io_error = [](std::string_view what, int err) {
    return std::unexpected(SpawnError{SpawnError::Kind::io, {}, errno_error(what, err)});
  };
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  // O_CLOEXEC keeps these ends out of children spawned meanwhile from another thread, which could
  // hold a pipe open and delay its end of file. dup2 clears the flag on the child's copies.
  if (spec.stdin_pipe && ::pipe2(in, O_CLOEXEC) != 0) co_return io_error("pipe", errno);
  Fd in_r{in[0]}, in_w{in[1]};
  if (::pipe2(out, O_CLOEXEC) != 0) co_return io_error("pipe", errno);
  Fd out_r{out[0]}, out_w{out[1]};
  if (spec.stderr_pipe && ::pipe2(err, O_CLOEXEC) != 0) co_return io_error("pipe", errno);
  Fd err_r{err[0]}, err_w{err[1]};

  // The actions run in the order they are added, so the pipe ends are duplicated to 0, 1 and 2
  // before the descriptors from 3 up are closed.
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (spec.stdin_pipe) {
    posix_spawn_file_actions_adddup2(&fa, in_r.fd, 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&fa, out_w.fd, 1);
  if (spec.stderr_pipe) {
    posix_spawn_file_actions_adddup2(&fa, err_w.fd, 2);
  } else {
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  // The runtime's sockets are not close-on-exec: without this an agent tool
  // would hold the runner's link to the server.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawn_file_actions_addchdir_np(&fa, spec.cwd.c_str());

  // Its own group, so a stop reaches everything it starts.
  const FreshGroup attr;
  // argv and envp point into the strings of argv_s and env_s, so both must stay unchanged until
  // the spawn returns.
  std::vector<std::string> argv_s;
  argv_s.push_back(spec.program);
  argv_s.insert(argv_s.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv = c_array(argv_s);
  std::vector<std::string> env_s = child_environment(spec);
  std::vector<char*> envp = c_array(env_s);

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, spec.program.c_str(), &fa, attr.get(), argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc == ENOENT) co_return std::unexpected(SpawnError{SpawnError::Kind::not_found, spec.program, {}});
  if (rc != 0) co_return io_error("spawn " + spec.program, rc);
  if (pid <= 0) co_return std::unexpected(SpawnError{SpawnError::Kind::io, {}, Error("no pid")});

  // Done before the coroutines are launched, so end_live_groups knows the group from the start.
  // The child leads its group, so its pid is the group's number.
  remember_group(pid);
  // The child holds its own copies; the parent keeps only its ends.
  ::close(in_r.release());
  ::close(out_w.release());
  if (spec.stderr_pipe) ::close(err_w.release());

  auto ex = co_await asio::this_coro::executor;
  auto sh = std::make_shared<Process::Shared>();
  auto stderr_done = std::make_shared<StderrDone>();
  if (spec.stderr_pipe) {
    // The handler runs after an exception as well; otherwise the pump would wait for standard
    // error without end.
    asio::co_spawn(ex, drain_stderr(sh, Descriptor(ex, err_r.release())), [stderr_done](std::exception_ptr) {
      stderr_done->done = true;
      stderr_done->cell.notify_all();
    });
  } else {
    stderr_done->done = true;
  }
  std::unique_ptr<framing::PipeWriter> stdin_writer;
  if (spec.stdin_pipe) stdin_writer = std::make_unique<StdinPipe>(Descriptor(ex, in_w.release()));
  asio::co_spawn(ex, pump(sh, Descriptor(ex, out_r.release()), pid, sweep_group, stderr_done), [sh](std::exception_ptr) {
    // Whatever ended the pump, waiters on the exit must not hang.
    sh->set_exited();
    {
      std::lock_guard lock(sh->mu);
      // Already set after a normal end; after an exception this is what lets next_output return
      // nullopt.
      sh->finished = true;
    }
    sh->ready.notify_all();
  });
  co_return Process(std::move(sh), std::move(stdin_writer), static_cast<std::uint32_t>(pid));
}

}  // namespace morvalix::runner::process
