/*
 * Captures two log forms through a sink and compares their exact text.
 */
#include "apps/runner/src/runlog/runlog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morvalix::runner::runlog {
namespace {

TEST(Runlog, LineForms) {
  std::vector<std::string> got;
  set_sink([&](std::string_view l) { got.emplace_back(l); });
  line("waiting for server (instance_invalid)");
  child_stderr("claude", "warning: slow");
  // Removed before the test ends, because the sink refers to the local vector.
  set_sink({});
  EXPECT_EQ(got, (std::vector<std::string>{"runner: waiting for server (instance_invalid)", "runner[claude stderr]: warning: slow"}));
}

}  // namespace
}  // namespace morvalix::runner::runlog
