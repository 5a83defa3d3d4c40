// One terminal: a shell in a pseudo-terminal of its own, the reader thread
// that drains the terminal's output into the replay buffer and on to the
// channels of its views, the sizes its viewers asked for, and the end of its
// process group. The session's mutex guards the replay, the channels, the
// sizes, the marks' state and the reaping of the shell; the reader thread
// sends events while holding it, so a view that attaches gets the replay and
// then exactly the output that follows. A write holds a lock of its own.
// Channels must never block: one that cannot take an event is dropped. A
// view that has too much still to take holds the reader (so the program's
// writes wait in the terminal, and nothing is lost or piles up) until it
// catches up, or until its channel gives it up as gone.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "apps/desktop/src/terminal/integration.h"
#include "apps/desktop/src/terminal/output.h"
#include "common/error/error.h"

namespace morvalix::desktop::terminal {

using namespace std::chrono_literals;

inline constexpr Sentinel ErrNotFound{"term_not_found"};
inline constexpr Sentinel ErrInvalid{"term_invalid"};
inline constexpr Sentinel ErrSpawnFailed{"term_spawn_failed"};
inline constexpr Sentinel ErrClosing{"term_closing"};
inline constexpr Sentinel ErrUpdateRequired{"update_required"};
inline constexpr Sentinel ErrNetwork{"network"};

// Typed input this recent makes a session busy.
inline constexpr auto kRecentInput = 10s;
// Ending a session: SIGHUP, checks this often up to the wait, then SIGKILL.
inline constexpr auto kHangupWait = 2s;
inline constexpr auto kHangupCheck = 20ms;
// A write the shell does not take within this fails.
inline constexpr auto kWriteTimeout = 5s;
// A reader held by a view without room asks the views again this often.
inline constexpr auto kRoomCheck = 250ms;

using Clock = std::function<std::chrono::steady_clock::time_point()>;

struct Size {
  std::uint16_t cols = 80;
  std::uint16_t rows = 24;
  bool operator==(const Size&) const = default;
};

// The terminal info record, in its members' order.
struct Info {
  std::string id;
  std::int64_t pid = 0;
  std::string cwd;
  int cols = 0;
  int rows = 0;
  bool running = false;
};

// An event for a view; the texts are valid during the send only.
struct Event {
  enum class Kind { output, exit, state };
  Kind kind = Kind::output;
  std::string_view id;
  std::uint64_t seq = 0;     // output: the chunk's number, counting from 1
  std::string_view data;     // output
  int code = 0;              // exit: the status, 128 + the signal when killed by one
  std::string_view cwd;      // state
  bool busy = false;         // state: a command line runs
};

class EventSink {
 public:
  virtual ~EventSink() = default;
  // Takes the event without blocking; false when it cannot, and then the
  // session sends it nothing more.
  virtual bool send(const Event& event) = 0;
  // False while the view has too much still to take: the session reads no
  // more of the terminal until it has room again (the program writing to
  // it waits), and asks again when woken or every kRoomCheck.
  virtual bool has_room() { return true; }
  // The session's wake for when room comes back; it must not block.
  virtual void on_room(std::function<void()> wake) { (void)wake; }
};

class Wake;

class Session {
 public:
  // Starts program with the plan's argv and environment in cwd (an existing
  // folder) on a terminal of the given size. on_exit (may be empty) runs on
  // the reader thread once the program has ended and its exit was sent.
  static Result<std::unique_ptr<Session>> start(std::string id, const std::string& program, const Start& plan,
                                                const std::string& cwd, Size size, Clock clock,
                                                std::function<void()> on_exit = {});
  // A shell still running is killed with its groups; the reader is joined.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const std::string& id() const { return id_; }
  pid_t pid() const { return pid_; }
  Info info() const;
  bool running() const;
  // Typed input within kRecentInput, a command marked as running (an agent
  // CLI at work), or a foreground process other than the shell.
  bool busy() const;

  // The page's own view: the replay, the state and (after the end) the exit,
  // then live events. Replaces an earlier one.
  void attach(std::shared_ptr<EventSink> sink);
  // A named viewer (the tray terminal): the same as attach, kept beside the page's.
  void view(const std::string& viewer, std::shared_ptr<EventSink> sink);
  Result<void> unview(const std::string& viewer);
  // The terminal takes that viewer's size until it is released.
  Result<void> fit(const std::string& viewer);
  Result<void> release(const std::string& viewer);
  // The size of the viewer when one is named, else of the page's view; the
  // terminal takes it when that view holds it.
  Result<void> resize(Size size, std::string_view viewer = {});

  Result<void> write(std::string_view data);

  // SIGHUP, then SIGKILL, to every process group of the shell's session,
  // while the shell itself has not been reaped.
  Result<void> hangup();
  Result<void> kill_now();
  // Waits until the shell has ended, checking every kHangupCheck; true when it has.
  bool wait_exit(std::chrono::steady_clock::time_point deadline);
  // Waits for the reader, which ends once the shell has been reaped.
  void join();

 private:
  Session(std::string id, Clock clock) : id_(std::move(id)), clock_(std::move(clock)) {}
  void read_loop();
  // Every view can take more (asked under the lock).
  bool room();
  void watch_room(EventSink& sink);
  void deliver(std::string_view bytes, Marks::Change change);
  void reap();
  void broadcast(const Event& e);
  bool greet(EventSink& sink);
  void apply_size();
  Result<void> signal_session(int sig);

  const std::string id_;
  const Clock clock_;
  std::function<void()> on_exit_;
  pid_t pid_ = -1;
  int master_ = -1;
  int pidfd_ = -1;
  // Readable when a view has room again; shared with the views' wakes,
  // which may outlive the session.
  std::shared_ptr<Wake> wake_;
  std::thread reader_;
  std::mutex join_mu_;

  mutable std::mutex mu_;
  std::condition_variable ended_;
  Replay replay_;
  std::uint64_t seq_ = 0;
  std::string cwd_;
  bool command_running_ = false;
  bool reaped_ = false;
  bool exit_sent_ = false;
  int code_ = 0;
  std::optional<std::chrono::steady_clock::time_point> last_input_;
  std::shared_ptr<EventSink> main_;
  struct Viewer {
    std::shared_ptr<EventSink> sink;
    std::optional<Size> size;
  };
  std::map<std::string, Viewer> viewers_;
  std::optional<std::string> holder_;
  Size base_;
  Size applied_;

  std::mutex write_mu_;
};

}  // namespace morvalix::desktop::terminal
