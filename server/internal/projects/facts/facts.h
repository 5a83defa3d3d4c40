// Cached facts of project folders: missing or not, git state, proposed setup
// and gate commands. One read per folder at a time (single flight), kept for
// a short time; code that changes a checkout drops the folder's entry.
// Locking: `mu` guards the map and every entry's value, expiry and ready
// flag; it is never held while git runs or files are read. Get blocks its
// caller (call it from the blocking pool); reads run on threads the cache
// owns, stopped and joined when it goes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "common/threads/threads.h"
#include "server/internal/projects/commands/commands.h"
#include "server/internal/projects/projects.h"

namespace morvalix::projects::facts {

struct Facts {
  bool Missing = false;
  std::optional<projects::Git> Git;
  commands::Defaults Commands;
  bool operator==(const Facts&) const = default;
};

using Clock = std::chrono::system_clock;

inline constexpr auto kTTL = std::chrono::seconds(5);
inline constexpr auto kReadLimit = std::chrono::seconds(7);

struct Options {
  std::chrono::nanoseconds TTL = kTTL;
  std::function<Clock::time_point()> Now;
  std::function<Facts(std::stop_token, const std::string&)> Load;
  // How long one read may take before its result is thrown away.
  std::chrono::nanoseconds ReadLimit = kReadLimit;
};

// The loader: {Missing: true} for a missing folder, else its git state and
// the proposals of its marker files. Used directly when there is no cache.
Facts Read(std::stop_token stop, const std::string& path);

// The options of the server's caches: 5 s, the wall clock, Read.
Options DefaultOptions();

class Cache {
 public:
  explicit Cache(Options options);
  // Stops the reads in flight (their loaders see the stop) and joins them.
  ~Cache();
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // The facts of the folder, read at most once per TTL. Empty facts when
  // the caller stops before they are there; the read still completes.
  Facts Get(std::stop_token stop, const std::string& path);

  // Drops the folder's entry; a read in flight for it stores nothing and its
  // waiters read again.
  void Invalidate(const std::string& path);

 private:
  struct entry {
    bool ready = false;
    Facts value;
    Clock::time_point expires{};  // zero while the read is in flight
  };
  struct State {
    std::mutex mu;
    std::condition_variable_any ready_cv;
    Options options;
    std::map<std::string, std::shared_ptr<entry>, std::less<>> entries;
  };
  static void load(std::stop_token owner, std::shared_ptr<State> state, std::string path, std::shared_ptr<entry> e);

  std::shared_ptr<State> state_;
  // Last, so the reads end before the state goes.
  threads::ThreadSet reads_;
};

}  // namespace morvalix::projects::facts
