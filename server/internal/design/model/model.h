// The records of the design studio shared by the design service and its
// store: a design, its competing directions (each drawn by an agent in its
// own thread) and the conversation that produced its versions. Plain values;
// no state, no locks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "common/error/error.h"
#include "common/json/json.h"
#include "common/time/time.h"

namespace morvalix::design::model {

inline constexpr Sentinel ErrNotFound{"design_not_found"};
inline constexpr Sentinel ErrInvalid{"design_invalid"};

// One design; fields in the order the store reads its columns.
struct Record {
  std::string ID;
  std::string Name;
  std::optional<std::string> ProjectID;
  std::string Platform;  // "web", "ios" or "android"
  std::optional<std::string> Selected;  // "a", "b" or "c"
  std::optional<std::string> LinkMode;  // "reference" or "copy"
  timefmt::Time CreatedAt{};
  timefmt::Time UpdatedAt{};

  bool operator==(const Record&) const = default;
};

// One direction of a design and the agent thread that draws it.
struct DirectionRecord {
  std::string DesignID;
  std::string Key;       // "a", "b" or "c"
  std::string Provider;  // "claude" or "codex"
  std::string Model;
  std::string Effort;
  std::string ThreadID;
  std::string Status;  // "running", "idle" or "error"
  std::string Error;
  std::int64_t Version = 0;
  std::optional<std::string> Phase;  // "draw" or "review"

  bool operator==(const DirectionRecord&) const = default;
};

// A screen element a message points at; its shape belongs to the service, so
// it travels as the JSON the service wrote.
using Target = json::Ordered;

// A message as the design service shows it.
struct Message {
  std::string id;
  std::optional<std::string> direction;
  std::string role;  // "user" or "agent"
  std::string text;
  std::optional<Target> target;
  std::vector<Target> targets;
  std::optional<std::int64_t> version;
  timefmt::Time created_at{};

  bool operator==(const Message&) const = default;
};

// A stored message: the decoded targets stay empty; the raw column texts
// travel beside them for the service to decode.
struct MessageRecord {
  design::model::Message Message;
  std::string DesignID;
  std::optional<std::string> TargetJSON;
  std::optional<std::string> TargetsJSON;

  bool operator==(const MessageRecord&) const = default;

  // The columns a store reads, in order: the message's stored fields (not
  // its decoded targets), then the record's own.
  auto db_fields() {
    return std::tie(Message.id, Message.direction, Message.role, Message.text, Message.version, Message.created_at,
                    DesignID, TargetJSON, TargetsJSON);
  }
};

}  // namespace morvalix::design::model
