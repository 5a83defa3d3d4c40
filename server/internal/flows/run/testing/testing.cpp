/*
 * Implements the scripted device, the manual clock and the in-memory files that run tests use.
 * Each device operation packs its arguments into a Call and passes it to answer, which counts and
 * records it before deciding the result, so failed calls appear in calls as well. Tree and
 * Screenshot then add their own payload once answer has succeeded.
 */
#include "server/internal/flows/run/testing/testing.h"

#include <algorithm>

namespace morvalix::flows::run::testing {

FakeDriver::FakeDriver() {
  caps.commands = {"tree", "tap", "long_press", "type", "swipe", "button", "launch", "open_url", "screenshot"};
  caps.buttons = {"home", "back", "lock", "volume_up", "volume_down"};
}

void FakeDriver::Fail(std::string op, morvalix::Error error, int n) {
  failures_.emplace(std::move(op), Failure{std::move(error), n});
}

std::vector<Call> FakeDriver::CallsOf(std::string_view op) const {
  std::vector<Call> out;
  std::ranges::copy_if(calls, std::back_inserter(out), [&](const Call& c) { return c.op == op; });
  return out;
}

// The order matters: before runs ahead of the ctx check, so a hook that cancels ctx makes this
// very call fail, and an ended ctx takes precedence over a scripted failure.
Result<void> FakeDriver::answer(const morvalix::Context& ctx, Call call) {
  const int n = ++counts_[call.op];
  calls.push_back(call);
  if (before) before(call);
  if (auto err = ctx.err()) return fail(*err);
  auto [from, to] = failures_.equal_range(call.op);
  // Counts start at 1: after Fail("tap", e, 2) the first tap succeeds, the second fails and the
  // third succeeds. Several failures for one op are tried in the order they were added, and the
  // first that matches wins.
  for (auto it = from; it != to; ++it) {
    if (it->second.n == 0 || it->second.n == n) return fail(it->second.error);
  }
  return {};
}

Result<void> FakeDriver::Button(const morvalix::Context& ctx, const std::string& name) {
  return answer(ctx, Call{.op = "button", .text = name});
}

Result<void> FakeDriver::Launch(const morvalix::Context& ctx, const std::string& app, bool clear_state) {
  return answer(ctx, Call{.op = "launch", .text = app, .clear_state = clear_state});
}

Result<void> FakeDriver::LongPress(const morvalix::Context& ctx, flowfile::Point at) {
  return answer(ctx, Call{.op = "long_press", .at = at});
}

Result<void> FakeDriver::OpenURL(const morvalix::Context& ctx, const std::string& url) {
  return answer(ctx, Call{.op = "open_url", .text = url});
}

Result<std::string> FakeDriver::Screenshot(const morvalix::Context& ctx) {
  if (auto r = answer(ctx, Call{.op = "screenshot"}); !r) return fail(r.error());
  return png;
}

Result<void> FakeDriver::Swipe(const morvalix::Context& ctx, flowfile::Point from, flowfile::Point to) {
  return answer(ctx, Call{.op = "swipe", .at = from, .to = to});
}

Result<void> FakeDriver::Tap(const morvalix::Context& ctx, flowfile::Point at) {
  return answer(ctx, Call{.op = "tap", .at = at});
}

Result<std::shared_ptr<const match::Node>> FakeDriver::Tree(const morvalix::Context& ctx) {
  // Taken before answer raises the count, so the first read is number 0. A failed read still uses
  // up a number, but takes no tree from the queue.
  const int read = counts_["tree"];
  if (auto r = answer(ctx, Call{.op = "tree"}); !r) return fail(r.error());
  if (tree_at) return tree_at(read);
  if (trees.empty() && !last_) trees.push_back(Screen({}));
  // With trees A and B, the first read gives A, the second moves B into last_, and later reads
  // return that same pointer. Trees a test pushes afterwards are served before last_ is used
  // again.
  if (trees.size() == 1) {
    last_ = std::make_shared<const match::Node>(std::move(trees.front()));
    trees.pop_front();
  }
  if (trees.empty()) return last_;
  auto front = std::make_shared<const match::Node>(std::move(trees.front()));
  trees.pop_front();
  return front;
}

Result<void> FakeDriver::Type(const morvalix::Context& ctx, const std::string& text) {
  return answer(ctx, Call{.op = "type", .text = text});
}

std::pair<morvalix::Context, std::function<void()>> FakeClock::Timeout(const morvalix::Context& ctx, Duration) {
  return ctx.with_cancel();
}

Result<void> FakeClock::Wait(const morvalix::Context& ctx, Duration d) {
  // Recorded before the ctx check, so a refused wait is listed in waits although the time did not
  // move.
  waits.push_back(d);
  if (auto err = ctx.err()) return fail(*err);
  now_ += d;
  return {};
}

match::Node Element(std::string text, match::Frame frame) {
  match::Node n;
  n.text = std::move(text);
  n.type = "text";
  n.frame = frame;
  n.enabled = true;
  n.visible = true;
  return n;
}

match::Node Screen(std::vector<match::Node> children) {
  match::Node root;
  root.type = "RootWebArea";
  root.frame = {0, 0, 1280, 800};
  root.enabled = true;
  root.visible = true;
  root.children = std::move(children);
  return root;
}

Result<std::string> MemoryFS::Open(std::string_view name) const {
  auto it = files_.find(name);
  // The wrap adds the name asked for, as in "open login.yaml", on top of source::ErrNotExist.
  // Names must match a key exactly; no path is normalised.
  if (it == files_.end()) return fail(morvalix::Error(source::ErrNotExist).wrap("open " + std::string(name)));
  return it->second;
}

}  // namespace morvalix::flows::run::testing
