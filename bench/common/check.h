// A set-up step of a benchmark that must not fail: its error ends the run.
#pragma once

#include <stdexcept>
#include <string>

#include "common/error/error.h"

namespace morvalix::bench {

inline void check(const Result<void>& r, const char* what) {
  if (!r) throw std::runtime_error(std::string(what) + ": " + r.error().message());
}

}  // namespace morvalix::bench
