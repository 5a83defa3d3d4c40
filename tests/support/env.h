// Environment variables a test changes, put back as they were when it ends:
// the tests of one binary share their process's environment.
#pragma once

#include <stdlib.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace morvalix::testing {

// Remembers each named variable (set or not) the first time it is named;
// restore puts them all back, and so does the destructor.
class SavedEnv {
 public:
  SavedEnv() = default;
  SavedEnv(std::initializer_list<const char*> names) { save(names); }
  ~SavedEnv() { restore(); }
  SavedEnv(const SavedEnv&) = delete;
  SavedEnv& operator=(const SavedEnv&) = delete;

  void save(std::initializer_list<const char*> names) {
    for (const char* name : names) {
      bool known = false;
      for (const auto& [k, v] : saved_) known = known || k == name;
      if (known) continue;
      const char* v = std::getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
  }
  void restore() {
    for (const auto& [k, v] : saved_) {
      if (v) {
        ::setenv(k.c_str(), v->c_str(), 1);
      } else {
        ::unsetenv(k.c_str());
      }
    }
    saved_.clear();
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// One variable set (or unset) for a scope.
class EnvGuard {
 public:
  EnvGuard(const char* name, std::optional<std::string> value) : saved_{name} {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }

 private:
  SavedEnv saved_;
};

}  // namespace morvalix::testing
