// A secret store in memory, behind the same interface as the real one, for
// tests of the Keychain rules and of the services that keep credentials.
// Guarded by one mutex; any thread.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "common/keychain/keychain.h"

namespace morvalix::keychain {

class MemoryBackend : public SecretBackend {
 public:
  Result<void> store(std::string_view service, std::string_view account, std::string_view value) override;
  Result<std::optional<std::string>> lookup(std::string_view service, std::string_view account) override;
  Result<void> clear(std::string_view service, std::string_view account) override;

  // How many operations reached the store.
  int calls() const;
  // How many items the store holds.
  std::size_t size() const;
  // Sets an item directly, past every rule (what another program could have stored).
  void set(std::string_view service, std::string_view account, std::string_view value);
  // The next operation fails with `err` (once).
  void fail_next(Error err);

 private:
  std::optional<Error> take_failure();

  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, std::string, std::less<>> items_;
  int calls_ = 0;
  std::optional<Error> fail_;
};

}  // namespace morvalix::keychain
