// The secret store of a Linux desktop session: the Secret Service on the
// session bus (gnome-keyring, KWallet), reached in process through libsecret,
// so no value ever appears on a command line. Items go to the default
// collection under one schema with the attributes "service" and "account";
// an item is found by those two alone, whoever stored it.
//
// Without a session bus or a Secret Service on it every operation fails with
// ErrUnavailable ("keychain unavailable: <cause>"), logged once; there is no
// fallback to a file. Calls are serialised by one mutex (they are short and
// rare); any thread.
#pragma once

#include <atomic>
#include <mutex>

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

 private:
  struct GlibError;
  Error convert(GlibError& err);

  std::mutex mu_;
  std::atomic<bool> reported_{false};
};

// The schema name items are stored under.
inline constexpr const char* kSchemaName = "app.halvorek.Keychain";

}  // namespace morvalix::keychain
