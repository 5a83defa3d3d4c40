// The secret store of a Linux desktop session: the Secret Service on the
// session bus (gnome-keyring, KWallet), reached in process through libsecret,
// so no value ever appears on a command line. Items go to the default
// collection under one schema with the attributes "service" and "account";
// an item is found by those two alone, whoever stored it.
//
// A lookup asks the service every time, so an item removed or changed by
// another program is seen on the very next call; no value is kept here.
// What is kept is the connection with its open session and the object path
// of each item found, so that a lookup is one exchange (the item's secret
// and its attributes, asked together) instead of a search followed by a
// read. A path that no longer answers, or whose item no longer carries the
// service and account, is dropped and the item searched for again.
//
// Without a session bus or a Secret Service on it every operation fails with
// ErrUnavailable ("keychain unavailable: <cause>"), logged once; there is no
// fallback to a file. Calls, the session and the path table are serialised
// by one mutex (calls are short), except a lookup begun (begin_lookup),
// which waits for its replies on its caller's thread alone; any thread.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "common/keychain/keychain.h"

namespace morvalix::keychain {

class SecretServiceBackend : public SecretBackend {
 public:
  SecretServiceBackend();
  ~SecretServiceBackend() override;
  SecretServiceBackend(const SecretServiceBackend&) = delete;
  SecretServiceBackend& operator=(const SecretServiceBackend&) = delete;

  Result<void> store(std::string_view service, std::string_view account, std::string_view value) override;
  Result<std::optional<std::string>> lookup(std::string_view service, std::string_view account) override;
  Result<void> clear(std::string_view service, std::string_view account) override;
  // With the item's path known, its one exchange sent now; the value is
  // taken when the result is called. A path that no longer answers is
  // searched for then, as lookup does.
  std::optional<PendingLookup> begin_lookup(std::string_view service, std::string_view account) override;

 private:
  struct GlibError;
  struct Session;
  struct Pending;
  // The error for a failed GLib call; a bus or service that is gone also
  // drops the session.
  Error convert(GlibError& err);
  // Forgets the session and every path (mu_ held).
  void drop_session();
  // Searches for the item, reads it and keeps its path (mu_ held).
  Result<std::optional<std::string>> find(const std::pair<std::string, std::string>& key);

  std::mutex mu_;
  // The service proxy with its open session; null until first needed and
  // after the bus or the daemon failed a call.
  std::shared_ptr<Session> session_;
  // Item paths by (service, account): where the item was last found.
  std::map<std::pair<std::string, std::string>, std::string> paths_;
  std::atomic<bool> reported_{false};
};

// The schema name items are stored under.
inline constexpr const char* kSchemaName = "app.halvorek.Keychain";

}  // namespace morvalix::keychain
