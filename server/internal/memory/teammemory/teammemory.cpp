/*
 * Turns merged team notes into digests and has a suggester extract memory from them. A pass reads
 * the pending notes first: an accepted note with a developer run is stored as a capture job and
 * then extracted, and other notes are marked as digested. The pass ends by taking up jobs that are
 * ready again. Both routes meet in extract, which completes a job only when its task ended as
 * "done".
 */
#include "server/internal/memory/teammemory/teammemory.h"

#include <optional>

#include <nlohmann/json.hpp>

#include "common/log/log.h"
#include "common/text/text.h"
#include "server/internal/memory/safety/safety.h"
#include "server/internal/memory/suggesttext/suggesttext.h"

namespace morvalix::memory::teammemory {

namespace {

using nlohmann::json;

// Parsing runs without exceptions; broken JSON comes back as a discarded value, which is not an
// object, so callers get {} and can look up keys without checks.
json object_of(const store::db::sqlite::RawJSON& raw) {
  auto v = json::parse(raw.text, nullptr, false);
  return v.is_object() ? v : json::object();
}

// A member that holds a JSON object, or a JSON text of one; empty otherwise.
json nested(const json& evidence, const char* key) {
  auto it = evidence.find(key);
  if (it == evidence.end()) return json::object();
  if (it->is_object()) return *it;
  if (it->is_string()) {
    auto v = json::parse(it->get<std::string>(), nullptr, false);
    if (v.is_object()) return v;
  }
  return json::object();
}

std::string text_of(const json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string clip(std::string_view s, std::size_t n) {
  // The limit counts characters, and the cut falls on a character boundary: 3001 characters at a
  // limit of 3000 become 2999 and the ellipsis.
  if (suggesttext::chars(s) <= n) return std::string(s);
  // n - 1 characters leave room for the ellipsis.
  const std::size_t i = n == 0 ? 0 : text::rune_offset(s, n - 1);
  return std::string(s.substr(0, i)) + std::string(suggesttext::kEllipsis);
}


}  // namespace

// One positive signal is enough and a negative one does not veto: a QA verdict of "fail" beside
// tests "passed" still counts as accepted.
bool Accepted(const store::db::sqlite::RawJSON& evidence) {
  const json e = object_of(evidence);
  if (text_of(nested(e, "qa"), "verdict") == "pass") return true;
  if (text_of(e, "tests") == "passed" || text_of(e, "gate") == "passed") return true;
  if (text_of(nested(e, "lead_route"), "route") == "accept") return true;
  // Only a JSON true counts; a string such as "yes" is ignored.
  auto manual = e.find("manual_accepted_by_user");
  return manual != e.end() && manual->is_boolean() && manual->get<bool>();
}

std::string Digest(const store::TeamDigest& d) {
  const json e = object_of(d.evidence);
  const json qa = nested(e, "qa");
  const json route = nested(e, "lead_route");
  std::vector<std::string> lines = {"Merged team task " + text::quote(safety::Redact(d.title)) + "."};
  auto section = [&](const std::string& label, const std::string& value, std::size_t limit) {
    if (text::trim_space(value).empty()) return;
    // Redaction comes before clipping, so it sees the whole value and not one cut in the middle.
    lines.push_back(label + ": " + clip(safety::Redact(value), limit));
  };
  section("Developer report", d.summary, 3000);
  section("Review", d.review, 1200);
  // Trimming removes the joining space when either part is empty, and a decision with neither part
  // leaves no section.
  const std::string decision = text_of(route, "brief") + " " + text_of(route, "diagnosis");
  section("Lead decision", std::string(text::trim_space(decision)), 1500);
  // The verdict stands in the label, so without a summary the whole QA line is dropped, verdict
  // included.
  section("QA " + text_of(qa, "verdict"), text_of(qa, "summary"), 1000);
  std::vector<std::string> checks;
  for (const char* key : {"tests", "gate", "review"}) {
    if (auto v = text_of(e, key); !v.empty()) checks.push_back(std::string(key) + " " + v);
  }
  section("Checks", text::join(checks, ", "), 200);
  // At most 20 names are taken; the min keeps the end iterator inside a shorter list.
  std::vector<std::string> files(d.changed_files.begin(),
                                 d.changed_files.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(
                                                               d.changed_files.size(), 20)));
  section("Changed files", text::join(files, ", "), 800);
  // The section limits add up to 7700. The labels, the title and the verdict come on top, and the
  // last two have no limit of their own, hence the final clip.
  return clip(text::join(lines, "\n"), kMaxDigestChars);
}

Service::Service(Options o) : opts_(std::move(o)) {
  if (!opts_.sleep) {
    opts_.sleep = [](const Context& c, std::chrono::steady_clock::duration d) { return SleepFor(c, {}, d); };
  }
}

void Service::Run(const Context& ctx) {
  // A false return from sleep ends the loop, here before the first pass has run.
  if (!opts_.sleep(ctx, opts_.first_pass)) return;
  Pass(ctx);
  while (opts_.sleep(ctx, opts_.pause)) Pass(ctx);
}

void Service::Pass(const Context& ctx) {
  // Settings are read again on each pass, so switching automatic memory on or off takes effect
  // without a restart.
  auto settings = opts_.store->MemorySettings(ctx);
  if (!settings || !settings->auto_) return;
  auto digests = opts_.store->PendingDigests(ctx, opts_.now() - kLookBack, kNotesPerPass);
  if (!digests) {
    log::warn("team memory", {{"err", digests.error()}});
    return;
  }
  for (const auto& d : *digests) {
    if (ctx.done()) return;
    // A store error ends the whole pass, recovery included.
    if (!read(ctx, d)) return;
  }
  recover(ctx);
}

// Returns false only when the store fails. A failed extraction still returns true, because the
// queued job outlives it.
bool Service::read(const Context& ctx, const store::TeamDigest& d) {
  if (Accepted(d.evidence) && !d.dev_run_id.empty()) {
    store::MemoryCapture job;
    // The id comes from the note alone, so note 7 gives "team:7" each time.
    job.id = "team:" + std::to_string(d.note_id);
    job.kind = std::string(store::kCaptureTeam);
    job.source_id = std::to_string(d.note_id);
    job.project_id = d.project_id;
    job.project_name = d.project_name;
    job.project_path = d.project_path;
    job.provider = d.provider;
    // The digest takes the assistant side of a single turn with no user text. The second redaction
    // also covers the verdict, which Digest puts into a label unredacted.
    job.turns = {store::RunText{d.dev_run_id, "", "", safety::Redact(Digest(d)), {}}};
    // The job is queued before any extraction starts, so an interruption in between does not lose
    // the note.
    if (auto r = opts_.store->Recovery().Queue(ctx, job); !r) {
      log::warn("team memory capture", {{"note", d.note_id}, {"err", r.error()}});
      return false;
    }
    extract(ctx, job);
    return true;
  }
  if (auto r = opts_.store->MarkDigested(ctx, d.note_id); !r) {
    log::warn("team memory", {{"note", d.note_id}, {"err", r.error()}});
    return false;
  }
  return true;
}

void Service::recover(const Context& ctx) {
  auto jobs = opts_.store->Recovery().Ready(ctx, {std::string(store::kCaptureTeam), opts_.now(), kNotesPerPass});
  if (!jobs) {
    log::warn("team memory recovery", {{"err", jobs.error()}});
    return;
  }
  for (const auto& job : *jobs) {
    if (ctx.done()) return;
    extract(ctx, job);
  }
}

void Service::extract(const Context& ctx, const store::MemoryCapture& job) {
  auto& jobs = opts_.store->Recovery();
  auto started = jobs.Begin(ctx, {job.id, opts_.now(), kDailyLimit});
  // An error and a refusal by Begin are treated alike: nothing is sent to the suggester.
  if (!started || !*started) return;
  suggest::Window w;
  w.project_id = job.project_id;
  w.project_name = job.project_name;
  w.project_path = job.project_path;
  w.provider = job.provider;
  w.turns = job.turns;
  // This blocks the loop's thread for up to task_wait, so jobs run one after another.
  auto ended = suggest::SendAndWait(
      ctx, std::move(w),
      [this](const Context& c, suggest::Window win) { return opts_.suggest->SuggestWindow(c, std::move(win)); },
      opts_.task_wait);
  if (!ended) {
    log::warn("team memory", {{"note", job.source_id}, {"err", ended.error()}});
    return;
  }
  // An empty result means the task did not end within the wait. It and any state but "done" leave
  // the job uncompleted for a later recovery.
  if (!*ended || (*ended)->state != "done") return;
  if (auto r = jobs.Complete(ctx, job.id); !r) log::warn("team memory complete", {{"err", r.error()}});
}

}  // namespace morvalix::memory::teammemory
