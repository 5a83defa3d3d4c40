// Test doubles of the account's outside world: a provider whose answers a
// test sets and whose calls it counts, and a vault in memory.
#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "apps/desktop/src/account/provider.h"
#include "apps/desktop/src/account/vault.h"

namespace morvalix::desktop::account::test {

// The interface's methods are const, so the queues and records they change are mutable. A refresh,
// revoke, profile or feedback call is recorded before its answer is chosen, so failed calls are
// counted as well.
class FakeProvider : public AccountProvider {
 public:
  // Must end in "/", since validate_issuer, authorize and completion append their text to it
  // directly.
  std::string id = "https://id.example/";
  // Answered in order; once empty, refresh fails with ErrConnectionFailed.
  mutable std::deque<Result<Session>> refreshes;
  Result<User> profile_answer = User{.name = "Ayşe", .email = "ayse@example.com", .device_id = "dev-1"};
  Result<void> revoke_answer;
  mutable std::vector<std::string> revoked;
  mutable std::vector<std::string> refreshed;
  mutable int profiles = 0;
  // Answered in order; once empty, feedback fails with "FEEDBACK_NETWORK".
  mutable std::deque<feedback::Answer<std::string>> feedbacks;
  // The access token of each feedback call.
  mutable std::vector<std::string> feedback_tokens;

  std::string identity() const override { return id; }
  // The token is recorded even when no answer is left: with two queued answers, three calls leave
  // three entries in refreshed and the third one fails.
  Result<Session> refresh(std::string_view token) const override {
    refreshed.emplace_back(token);
    if (refreshes.empty()) return fail(ErrConnectionFailed);
    auto r = refreshes.front();
    refreshes.pop_front();
    return r;
  }
  Result<void> revoke(std::string_view token) const override {
    revoked.emplace_back(token);
    return revoke_answer;
  }
  Result<User> profile(const Session&) const override {
    ++profiles;
    return profile_answer;
  }
  feedback::Answer<std::string> feedback(const Session& s, const json::Ordered&) const override {
    feedback_tokens.push_back(s.access_token);
    if (feedbacks.empty()) return feedback::refuse(feedback::kNetwork);
    auto r = feedbacks.front();
    feedbacks.pop_front();
    return r;
  }
  Result<void> validate_issuer(const std::optional<std::string>& issuer) const override {
    if (!issuer || *issuer != id + "api/auth") return fail(ErrInvalidCallback);
    return {};
  }
  Result<std::string> authorize(const AuthorizeRequest&) const override { return id + "authorize"; }
  Result<Session> exchange(std::string_view, std::string_view, std::string_view) const override {
    return fail(ErrExchangeFailed);
  }
  std::string completion(std::string_view, const std::optional<std::string>& error) const override {
    return id + (error ? "done?error=1" : "done");
  }
  // Sum of the revoke, refresh and profile calls, zero as long as none of them was made. Feedback
  // calls are not in it; they show in feedback_tokens.
  int calls() const { return static_cast<int>(revoked.size() + refreshed.size()) + profiles; }
};

// Attempts are counted before the fail flag is looked at, and a failing write or remove leaves
// bytes as they were. The bytes are held as given, without the base64 that Keychain puts around
// them.
class MemoryVault : public Vault {
 public:
  mutable std::optional<std::string> bytes;
  bool fail_read = false, fail_write = false, fail_remove = false;
  mutable int reads = 0, writes = 0, removes = 0;

  Result<std::optional<std::string>> read() const override {
    ++reads;
    if (fail_read) return fail(ErrStorageFailed);
    return bytes;
  }
  Result<void> write(std::string_view b) const override {
    ++writes;
    if (fail_write) return fail(ErrStorageFailed);
    bytes = std::string(b);
    return {};
  }
  Result<void> remove() const override {
    ++removes;
    if (fail_remove) return fail(ErrStorageFailed);
    bytes.reset();
    return {};
  }
  int touches() const { return reads + writes + removes; }
};

}  // namespace morvalix::desktop::account::test
