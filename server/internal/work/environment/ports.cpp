// Port blocks and the run environment of a lane.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cctype>

#include "server/internal/work/environment/environment.h"

namespace morvalix::work::environment {

namespace {

// The base must be valid: 20030 gives index 3 and 59990 gives 3999, the last slot of owner_, while
// a base outside the range would index past the vector. Callers check with validBase first or pass
// a base already held.
std::size_t indexOf(std::int64_t base) { return static_cast<std::size_t>((base - kFirstBase) / kBlockSize); }

// The descriptor goes back through fd even when bind or listen fails, so the caller closes it in
// either case; it is negative only when no socket could be made.
bool listenable(int port, int& fd) {
  fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // A port left in TIME_WAIT by an earlier server is free for a new one.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0;
}

}  // namespace

bool validBase(std::int64_t base) { return base >= kFirstBase && base < kPortLimit && base % kBlockSize == 0; }

bool available(std::int64_t base) {
  if (!validBase(base)) return false;
  // Every socket stays open until the last is tried, so the answer covers
  // the whole block at one moment.
  std::array<int, kBlockSize> fds;
  // The loop below stops at the first port that fails, so later slots are never filled; -1 keeps
  // the closing loop from touching them.
  fds.fill(-1);
  bool ok = true;
  for (std::int64_t i = 0; i < kBlockSize && ok; ++i) ok = listenable(static_cast<int>(base + i), fds[i]);
  for (int fd : fds)
    if (fd >= 0) ::close(fd);
  return ok;
}

Ports::Ports(Probe probe) : probe_(std::move(probe)), owner_(kBlockCount) {}

// Takes the block for the key unless another key owns it. The check and both updates happen under
// one lock, so of two threads after the same base only one wins. base must be valid, as it is used
// as an index at once.
bool Ports::claim(const std::string& key, std::int64_t base) {
  std::lock_guard lock(mu_);
  auto& owner = owner_[indexOf(base)];
  if (!owner.empty() && owner != key) return false;
  auto it = blocks_.find(key);
  // A key holds at most one block: moving from 20000 to 20010 frees 20000 in the same step.
  // Without this the old slot would stay owned with no entry in blocks_ left to release it.
  if (it != blocks_.end() && it->second != base) owner_[indexOf(it->second)].clear();
  blocks_[key] = base;
  owner = key;
  return true;
}

// Hooks run only when the first probe fails, and all of them run before the second probe decides.
// The caller has claimed the block by then, so other keys cannot take it while the hooks work.
bool Ports::reusable(std::int64_t base, const std::vector<Hook>& hooks) {
  if (probe_(base)) return true;
  for (const auto& hook : hooks)
    if (hook) hook();
  return probe_(base);
}

// A block the key itself holds counts as free. The answer can be outdated once the lock is
// dropped, which is why Allocate still has to win the block through claim.
std::int64_t Ports::nextFree(const std::string& key, std::int64_t from) const {
  std::lock_guard lock(mu_);
  for (std::int64_t base = from; base < kPortLimit; base += kBlockSize) {
    const auto& owner = owner_[indexOf(base)];
    if (owner.empty() || owner == key) return base;
  }
  return kPortLimit;
}

Result<std::int64_t> Ports::Allocate(const std::string& key, std::int64_t saved, const std::vector<Hook>& hooks) {
  std::int64_t candidate = saved;
  {
    std::lock_guard lock(mu_);
    // A block already held wins over the saved one: a key on 20000 that asks with 40000 stays on
    // 20000.
    if (auto it = blocks_.find(key); it != blocks_.end()) candidate = it->second;
  }
  // The order matters: validBase guards the index used in claim, and the claim comes before the
  // probe so that two keys never probe and return the same block.
  if (validBase(candidate) && claim(key, candidate) && reusable(candidate, hooks)) return candidate;
  // Hooks are not run for these blocks; a busy one is just passed over. After 59990 the next start
  // is 60000, so nextFree returns kPortLimit and the loop ends.
  for (std::int64_t base = nextFree(key, kFirstBase); base < kPortLimit; base = nextFree(key, base + kBlockSize)) {
    // A block claimed here and then found busy stays with the key until the
    // next claim replaces it, so no other lane is handed it meanwhile.
    if (claim(key, base) && probe_(base)) return base;
  }
  Release(key);
  return fail(ErrPortBlocksExhausted);
}

Result<void> Ports::Reserve(const std::string& key, std::int64_t base) {
  std::lock_guard lock(mu_);
  // Repeating a reservation succeeds here, because the check below refuses any owned block, even
  // one owned by this key.
  if (auto it = blocks_.find(key); it != blocks_.end() && it->second == base) return {};
  if (!validBase(base) || !owner_[indexOf(base)].empty()) return fail(ErrPortBlockConflict);
  // The old block is given up only after the new one has passed its checks, so a refused call
  // leaves the key where it was.
  if (auto it = blocks_.find(key); it != blocks_.end()) owner_[indexOf(it->second)].clear();
  blocks_[key] = base;
  owner_[indexOf(base)] = key;
  return {};
}

void Ports::Release(const std::string& prefix) {
  std::lock_guard lock(mu_);
  // Keys are ordered, so those with the prefix lie together from its place on.
  auto it = blocks_.lower_bound(prefix);
  // The match is on plain text, so the closing colon counts: "p1:" covers "p1:T1:" but not
  // "p10:T1:". An empty prefix releases everything.
  while (it != blocks_.end() && it->first.starts_with(prefix)) {
    owner_[indexOf(it->second)].clear();
    it = blocks_.erase(it);
  }
}

std::vector<std::int64_t> Ports::Snapshot(const std::string& prefix) const {
  std::lock_guard lock(mu_);
  std::vector<std::int64_t> out;
  for (auto it = blocks_.lower_bound(prefix); it != blocks_.end() && it->first.starts_with(prefix); ++it)
    out.push_back(it->second);
  return out;
}

std::string ComposeProject(std::string_view plan_id, std::string_view lane) {
  std::string out = "morvalix-";
  out += plan_id;
  if (lane.empty()) return out;
  out += '-';
  // Only the lane is lower-cased; the plan id is kept as given. The cast is needed because tolower
  // is undefined for negative char values.
  for (char c : lane) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::map<std::string, std::string> Env(std::string_view plan_id, std::string_view lane, std::int64_t base) {
  std::string port = std::to_string(base);
  return {
      {"CI", "1"},
      {"COMPOSE_PROJECT_NAME", ComposeProject(plan_id, lane)},
      {"MORVALIX_PORT", port},
      {"PORT", port},
      {"MORVALIX_PLAN_ID", std::string(plan_id)},
  };
}

}  // namespace morvalix::work::environment
