// The updater's records as the page and the state file see them: the
// channel, the user's preferences, the service's policy, the release as last
// known, the six phases and the snapshot the page reads. Readers take parsed
// values (parse the text with jsonread::parse, which refuses a key given
// twice), ignore members they do not know and refuse a value of the wrong
// type; writers go through json::Writer in the records' declared order.
// Plain values and pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error/error.h"
#include "common/json/json.h"

namespace morvalix::desktop::updater::model {

enum class Channel { stable, beta };

// "stable" or "beta".
std::string_view channel_text(Channel c);
// Exactly "stable" or "beta", case-sensitive.
Result<Channel> read_channel(const json::Ordered& v);

struct Preferences {
  bool automatic = true;
  Channel channel = Channel::stable;
  bool operator==(const Preferences&) const = default;
};

// An object with both "automatic" and "channel" (other members ignored), or
// the array [automatic, channel] of exactly two elements.
Result<Preferences> read_preferences(const json::Ordered& v);
// {"automatic","channel"}
void write_json(json::Writer& w, const Preferences& p);

struct Policy {
  std::optional<std::string> min_version;
  std::string message_tr;
  std::string message_en;
  std::optional<Channel> channel;
  bool operator==(const Policy&) const = default;
};

// "min_version" and "channel" may be missing or null (none); the messages
// may be missing (empty) but not null.
Result<Policy> read_policy(const json::Ordered& v);
// {"min_version","message_tr","message_en","channel"}, absent ones as null.
void write_json(json::Writer& w, const Policy& p);

// The release as kept and shown; its policy's four members stand at its own
// top level, first.
struct Release {
  Policy policy;
  bool mandatory = false;
  std::string notes_tr;
  std::string notes_en;
  std::string notes;
  std::vector<json::Ordered> items;  // kept exactly as given
  bool operator==(const Release&) const = default;
};

// Every member may be missing and takes its default.
Result<Release> read_release(const json::Ordered& v);
// {"min_version","message_tr","message_en","channel","mandatory","notes_tr","notes_en","notes","items"}
void write_json(json::Writer& w, const Release& r);

enum class Phase { idle, checking, downloading, ready, installing, installed };

std::string_view phase_text(Phase p);

// What the page sees of the updater. A default one is the snapshot of a
// desktop that has learnt nothing yet.
struct Snapshot {
  bool enabled = false;
  bool history = false;
  std::string current_version = running_version();
  Preferences preferences;
  Phase phase = Phase::idle;
  std::optional<std::string> version;
  bool required = false;
  bool busy = false;
  bool restart_requested = false;
  std::uint64_t waiting_terminals = 0;
  std::uint64_t waiting_work = 0;
  std::optional<std::string> last_checked;
  std::optional<std::string> error;
  Release release;
  std::optional<std::string> notes_version;

  // This build's version: every floor is compared with it.
  static std::string running_version();
  bool operator==(const Snapshot&) const = default;
};

// {"enabled","history","current_version","preferences","phase","version",
// "required","busy","restart_requested","waiting_terminals","waiting_work",
// "last_checked","error","release","notes_version"}
void write_json(json::Writer& w, const Snapshot& s);

}  // namespace morvalix::desktop::updater::model
