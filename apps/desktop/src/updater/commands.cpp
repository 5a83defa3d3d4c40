/*
 * Carries out the page's updater commands on the shared state, holding the lock only for short
 * reads and changes and releasing it before a save, a check or a request. A restart is merely
 * marked in the state here. The history and the preview are checked as JSON and handed on as
 * compact text.
 */
#include "apps/desktop/src/updater/commands.h"

#include "apps/desktop/src/updater/check.h"
#include "apps/desktop/src/updater/config.h"
#include "apps/desktop/src/updater/gate.h"
#include "common/fs/fs.h"
#include "common/jsonread/parse.h"
#include "common/runtime/instance.h"

namespace morvalix::desktop::updater::commands {

namespace {

// JSON text, not an empty string, so the page can parse the answer in every case.
constexpr const char* kNull = "null";

// The service's answers and the preview pass on as received; peers that
// give a key twice mean the later value, as the page's own parser does.
constexpr jsonread::ParseOptions kLenient{.duplicates = jsonread::Duplicates::last_wins};

}  // namespace

model::Snapshot status(Updater& u) { return u.lock()->snapshot; }

model::Snapshot check_now(Updater& u) {
  check(u, true);
  // check() returns nothing; its outcome, an error included, is read from the snapshot.
  return status(u);
}

// Every refusal comes before the first write, so a refused call changes nothing. If the save
// fails, the new preferences already hold in memory, but no check is started.
Result<void> set_preferences(Updater& u, const model::Preferences& p) {
  {
    auto s = u.lock();
    if (!s->snapshot.enabled) return fail(ErrUpdaterDisabled);
    if (s->check_running || s->snapshot.restart_requested) return fail(ErrUpdateBusy);
    const bool other_channel = p.channel != s->snapshot.preferences.channel;
    if (other_channel && s->snapshot.required) return fail(ErrUpdateRequired);
    if (other_channel) {
      s->staged.reset();
      s->snapshot.phase = model::Phase::idle;
    }
    s->snapshot.preferences = p;
  }
  if (auto saved = u.save(); !saved) return fail(saved.error());
  u.start_check();
  return {};
}

Result<void> request_restart(Updater& u, bool force) {
  auto s = u.lock();
  if (s->check_running) return fail(ErrUpdateBusy);
  if (!s->staged) return fail(ErrUpdateNotReady);
  s->snapshot.error.reset();
  // Only ever set here: a later call without force does not take it back.
  if (force) s->restart_anyway = true;
  s->snapshot.busy = true;
  s->snapshot.restart_requested = true;
  return {};
}

Result<std::string> history(Updater& u) {
  std::string base;
  model::Channel channel;
  {
    auto s = u.lock();
    if (!s->history_feed) return fail(ErrUpdaterDisabled);
    base = *s->history_feed;
    channel = s->snapshot.preferences.channel;
  }
  auto answer = config::get(u.settings(), config::history_url(base, channel));
  if (!answer) return fail(ErrHistoryUnavailable);
  // Parsed only to check the shape; the reply is made from the body. An empty "releases" array
  // passes, an object does not.
  auto doc = jsonread::parse(answer->body, kLenient);
  if (!doc || !doc->is_object()) return fail(ErrHistoryUnavailable);
  auto releases = doc->find("releases");
  if (releases == doc->end() || !releases->is_array()) return fail(ErrHistoryUnavailable);
  auto whole = jsonread::compact(answer->body);
  if (!whole) return fail(ErrHistoryUnavailable);
  return std::move(*whole);
}

std::string preview() {
  auto instance = runtime::Instance::current();
  // An instance that cannot be determined is treated like "stable".
  if (!instance || instance->name == "stable") return kNull;
  auto text = fs::read_regular_file(instance->data_dir / kPreviewFile, config::kAnswerLimit);
  if (!text || !jsonread::parse(*text, kLenient)) return kNull;
  auto value = jsonread::compact(*text);
  return value ? std::move(*value) : std::string(kNull);
}

}  // namespace morvalix::desktop::updater::commands
