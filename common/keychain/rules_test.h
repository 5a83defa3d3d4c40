// The rules every Keychain keeps whatever store is behind it, run against the
// in-memory store (keychain_test.cpp) and a real Secret Service
// (secret_service_test.cpp).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "common/keychain/keychain.h"

namespace morvalix::keychain::testing {

// Counts what reaches the store, so a test sees that a refused call never did.
class CountingBackend : public SecretBackend {
 public:
  explicit CountingBackend(std::shared_ptr<SecretBackend> inner) : inner_(std::move(inner)) {}
  Result<void> store(std::string_view s, std::string_view a, std::string_view v) override {
    ++calls_;
    return inner_->store(s, a, v);
  }
  Result<std::optional<std::string>> lookup(std::string_view s, std::string_view a) override {
    ++calls_;
    return inner_->lookup(s, a);
  }
  Result<void> clear(std::string_view s, std::string_view a) override {
    ++calls_;
    return inner_->clear(s, a);
  }
  int calls() const { return calls_.load(); }

 private:
  std::shared_ptr<SecretBackend> inner_;
  std::atomic<int> calls_{0};
};

struct Store {
  std::string name;
  // A store for one test.
  std::function<std::shared_ptr<SecretBackend>()> make;
  // Sets an item past the Keychain's rules, as another program could.
  std::function<void(SecretBackend&, const std::string& service, const std::string& id, const std::string& value)>
      plant;
};

class KeychainRules : public ::testing::TestWithParam<Store> {
 protected:
  void SetUp() override;
  // A keychain of its own service name per test, so items of a real store
  // never meet across tests.
  Keychain make(std::size_t limit = 0, std::string instance = "dev");

  std::shared_ptr<SecretBackend> store_;
  std::shared_ptr<CountingBackend> counted_;
  std::string area_;
};

}  // namespace morvalix::keychain::testing
