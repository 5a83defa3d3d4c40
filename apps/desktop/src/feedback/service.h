// What becomes of one report from the page: refused, sent at once, or
// queued behind its sender's earlier reports (or because the network is
// down), and a sender the service asked to wait refused until its time.
// The caller holds the feedback lock, the outbox's only protection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "apps/desktop/src/feedback/outbox.h"

namespace morvalix::desktop::feedback {

// The answer of feedback_submit: "sent" with the service's identifier, or
// "queued" without one.
struct Delivery {
  std::string phase;
  std::optional<std::string> id;

  // {"phase":"sent","id":"f-1"}, {"phase":"queued","id":null}.
  std::string json() const;
  bool operator==(const Delivery&) const = default;
};

inline constexpr std::string_view kSent = "sent";
inline constexpr std::string_view kQueued = "queued";

// Validates the report and delivers it as `owner` at `now` (whole seconds).
// Only feedback_status's flush sends queued reports: a report behind others
// is queued without a request.
Answer<Delivery> submit(Outbox& outbox, std::string_view owner, json::Ordered report, const Sender& send,
                        std::int64_t now = now_seconds());

}  // namespace morvalix::desktop::feedback
