/*
 * Takes one report through validation, its owner's waiting time, its owner's queue and only then a
 * request; a step that refuses or queues the report ends the call there.
 */
#include "apps/desktop/src/feedback/service.h"

#include <algorithm>

#include "apps/desktop/src/feedback/validate.h"
#include "common/json/json.h"

namespace morvalix::desktop::feedback {

std::string Delivery::json() const {
  json::Writer w;
  w.begin_object().member("phase", phase).key("id");
  if (id) {
    w.string(*id);
  } else {
    w.null();
  }
  return w.end_object().take();
}

Answer<Delivery> submit(Outbox& outbox, std::string_view owner, json::Ordered report, const Sender& send,
                        std::int64_t now) {
  auto valid = validate(std::move(report));
  if (!valid) return std::unexpected(std::move(valid.error()));
  if (auto r = outbox.ready(owner, now); !r) return std::unexpected(std::move(r.error()));
  // Moves the report out of valid, so it can run only once and nothing may read valid afterwards;
  // both callers return its result at once.
  const auto queue = [&]() -> Answer<Delivery> {
    if (auto pushed = outbox.push(owner, std::move(*valid)); !pushed) return std::unexpected(std::move(pushed.error()));
    return Delivery{std::string(kQueued), std::nullopt};
  };
  if (std::ranges::any_of(outbox.items, [&](const Pending& p) { return p.owner == owner; })) return queue();
  auto sent = send(*valid);
  if (sent) return Delivery{std::string(kSent), std::move(*sent)};
  if (sent.error().code == kNetwork) return queue();
  // The wait is recorded before the refusal is answered, and if recording fails, that error is
  // returned in place of the service's.
  if (sent.error().retry_after) {
    if (auto d = outbox.defer(owner, now, *sent.error().retry_after); !d) return std::unexpected(std::move(d.error()));
  }
  return std::unexpected(std::move(sent.error()));
}

}  // namespace morvalix::desktop::feedback
