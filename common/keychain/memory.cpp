/*
 * Keeps items in a map keyed by service and account. The three interface operations pass through
 * take_failure under the lock, which counts them and may end them early; set and the two getters
 * bypass it.
 */
#include "common/keychain/memory.h"

namespace morvalix::keychain {

namespace {
std::pair<std::string, std::string> key(std::string_view service, std::string_view account) {
  return {std::string(service), std::string(account)};
}
}  // namespace

// The caller must hold mu_, which cannot be locked twice. The exchange empties fail_, so an armed
// error strikes once; the failed call still counts.
std::optional<Error> MemoryBackend::take_failure() {
  ++calls_;
  return std::exchange(fail_, std::nullopt);
}

Result<void> MemoryBackend::store(std::string_view service, std::string_view account, std::string_view value) {
  std::lock_guard lock(mu_);
  // Checked before the map changes, so a failed store leaves the old value.
  if (auto e = take_failure()) return fail(*e);
  items_[key(service, account)] = std::string(value);
  return {};
}

Result<std::optional<std::string>> MemoryBackend::lookup(std::string_view service, std::string_view account) {
  std::lock_guard lock(mu_);
  if (auto e = take_failure()) return fail(*e);
  auto it = items_.find(key(service, account));
  // A missing item is a success holding nothing, distinct from a failure.
  if (it == items_.end()) return std::optional<std::string>{};
  return std::optional<std::string>{it->second};
}

Result<void> MemoryBackend::clear(std::string_view service, std::string_view account) {
  std::lock_guard lock(mu_);
  if (auto e = take_failure()) return fail(*e);
  items_.erase(key(service, account));
  return {};
}

int MemoryBackend::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::size_t MemoryBackend::size() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

void MemoryBackend::set(std::string_view service, std::string_view account, std::string_view value) {
  std::lock_guard lock(mu_);
  items_[key(service, account)] = std::string(value);
}

void MemoryBackend::fail_next(Error err) {
  std::lock_guard lock(mu_);
  // Arming again before an operation replaces the earlier error.
  fail_ = std::move(err);
}

}  // namespace morvalix::keychain
