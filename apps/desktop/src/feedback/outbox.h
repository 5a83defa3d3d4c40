// The feedback outbox: the reports waiting to reach the feedback service,
// oldest first, and per sender the time before which the service must not
// be contacted again. A small file in the application data folder, loaded
// afresh by every feedback command, changed, written back before the command
// answers and forgotten. The caller holds the feedback lock throughout: it
// is the file's only protection. Every failure is a Failure; times are whole
// seconds since the Unix epoch.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "apps/desktop/src/feedback/error.h"
#include "common/json/json.h"

namespace morvalix::desktop::feedback {

inline constexpr std::string_view kOutboxFile = "feedback-outbox.json";
// Reports of every sender together.
inline constexpr std::size_t kOutboxLimit = 20;
// How long a report waits after a failure that names no time of its own.
inline constexpr std::int64_t kRetrySeconds = 30;

// The system clock in whole seconds.
std::int64_t now_seconds();

// One queued report: its sender's key (the account service's address, "#"
// and the signed-in device), the report as validate passed it, and the time
// before which it is not offered again (0 when queued).
struct Pending {
  std::string owner;
  json::Ordered body;
  std::int64_t after = 0;
};

// Delivers one report: the service's identifier for it, or its failure.
using Sender = std::function<Answer<std::string>(const json::Ordered& body)>;

struct Outbox {
  std::filesystem::path path;
  std::vector<Pending> items;
  std::map<std::string, std::int64_t, std::less<>> deadlines;

  // Reads the file: no file is an empty outbox (nothing is created). A file
  // that cannot be read, is not {"items": [...], "deadlines": {...}} (a
  // member twice included), holds more than 20 items or a report that
  // validate refuses would refuse feedback for good: it is renamed
  // "feedback-outbox.json.damaged-<now>" (kept, 0600) and this load answers
  // its code ("FEEDBACK_STORAGE", or the report's own), so that the next one
  // starts from an empty outbox.
  static Answer<Outbox> load(const std::filesystem::path& path, std::int64_t now = now_seconds());

  // Queues a validated report at the end and saves; "FEEDBACK_OUTBOX_FULL"
  // at 20 reports. A failed save leaves the outbox as it was.
  Answer<void> push(std::string_view owner, json::Ordered report);

  // Replaces the file in one step (0600, flushed with its folder; the folder
  // is made 0700 when missing). "FEEDBACK_STORAGE" on any failure; one after
  // the rename leaves the new file in place.
  Answer<void> save() const;

  // Records that the owner waits `seconds` from now (the sum saturating at
  // the largest signed 64-bit value), drops every expired deadline, saves.
  Answer<void> defer(std::string_view owner, std::int64_t now, std::uint64_t seconds);

  // Nothing when the owner may contact the service now, else "RATE_LIMITED"
  // with the seconds left. Changes nothing.
  Answer<void> ready(std::string_view owner, std::int64_t now) const;

  // Sends the owner's reports in order until one waits or fails; each sent
  // one is removed and the outbox saved. A network failure delays the
  // report by 30 s and answers success; a refusal that sending again cannot
  // change (the report or its request is invalid) removes the report and
  // answers its code, so that it holds back nothing; any other failure
  // delays the report by its retry_after (else 30 s) and is answered.
  Answer<void> flush(std::string_view owner, std::int64_t now, const Sender& send);

  // The file's compact form.
  std::string json() const;
};

}  // namespace morvalix::desktop::feedback
