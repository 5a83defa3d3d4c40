/*
 * Turns three step commands into one wait on the screen: the step's argument is decoded into a
 * selector, and the context's wait polls for it under an expectation.
 */
#include "server/internal/flows/run/assertion/assertion.h"

namespace morvalix::flows::run::assertion {

namespace {

command::Outcome expect(const command::Context& c, command::Expectation want) {
  flowfile::Selector selector;
  if (auto r = c.step.Decode(selector); !r) return command::Outcome::Failed(r.error());
  if (auto node = c.wait(selector, want); !node) return command::Outcome::Failed(node.error());
  return {};
}

}  // namespace

command::Outcome See(const command::Context& c) {
  // With enabled false the element's state is not asked about, so a disabled element still counts
  // as seen.
  return expect(c, {.absent = false, .enabled = false, .code = command::ErrAssertionFailed.text});
}

command::Outcome NotSee(const command::Context& c) {
  return expect(c, {.absent = true, .enabled = false, .code = command::ErrAssertionFailed.text});
}

command::Outcome WaitFor(const command::Context& c) {
  return expect(c, {.absent = false, .enabled = false, .code = command::ErrElementNotFound.text});
}

}  // namespace morvalix::flows::run::assertion
