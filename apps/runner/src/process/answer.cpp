/*
 * Pulls items off one Process queue in a loop and sorts each by its variant type, returning a
 * response only when its id matches and nothing in every other ending.
 */
#include "apps/runner/src/process/answer.h"

namespace morvalix::runner::process {

boost::asio::awaitable<std::optional<framing::Response>> answer(Process& proc, std::uint64_t id,
                                                                const Meanwhile& meanwhile) {
  while (true) {
    auto next = proc.next();
    auto item = co_await std::move(next);
    if (!item || std::holds_alternative<Exited>(*item)) co_return std::nullopt;
    if (auto* e = std::get_if<Stderr>(&*item)) {
      if (meanwhile.stderr_line) meanwhile.stderr_line(e->text);
      continue;
    }
    auto* j = std::get_if<framing::Json>(&*item);
    if (!j) {
      if (meanwhile.strict) co_return std::nullopt;
      continue;
    }
    auto in = framing::classify(std::move(j->value));
    if (!in) continue;
    if (auto* r = std::get_if<framing::Response>(&*in)) {
      // Zero is ruled out first, so a child that sends a response with id 0 cannot end a wait that
      // has no request behind it.
      if (id != 0 && r->id == id) co_return std::move(*r);
    } else if (auto* q = std::get_if<framing::Request>(&*in)) {
      // Awaited in place, so no further item is read until the hook is done.
      if (meanwhile.request) co_await meanwhile.request(std::move(*q));
    } else if (meanwhile.notification && meanwhile.notification(std::get<framing::Notification>(*in))) {
      co_return std::nullopt;
    }
  }
}

}  // namespace morvalix::runner::process
