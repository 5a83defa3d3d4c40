/*
 * Runs Format over a table of inputs and exact results: surrounding space trimmed, a blank message
 * giving the bare fallback, and each trailer left out when its id is empty.
 */
#include "server/internal/commitmsg/message.h"

#include <gtest/gtest.h>

namespace morvalix::commitmsg {
namespace {

TEST(Format, Trailers) {
  struct Case {
    std::string message, fallback, plan, task, want;
  };
  const Case cases[] = {
      {"  Add login form \n", "fb", "p1", "t1", "Add login form\n\nMorvalix-Plan: p1\nMorvalix-Task: t1"},
      {" \n\t ", "t1: Title [plan p1]", "p1", "t1", "t1: Title [plan p1]"},
      {"Fix", "fb", "p1", "", "Fix\n\nMorvalix-Plan: p1"},
      {"Fix", "fb", "", "", "Fix"},
      {"Fix", "fb", "", "t2", "Fix\nMorvalix-Task: t2"},
  };
  // The message is printed on failure to show which row broke.
  for (const auto& c : cases) EXPECT_EQ(Format(c.message, c.fallback, c.plan, c.task), c.want) << c.message;
}

}  // namespace
}  // namespace morvalix::commitmsg
