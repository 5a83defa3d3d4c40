/*
 * Turns the updater's saved state into JSON and back, and settles what it means after a restart.
 * Loading runs through read and parse; restore then fills the snapshot and asks requires_update
 * about the running version. Saving runs through encode and write. The functions share no state,
 * so callers that save from several threads must order their writes themselves.
 */
#include "apps/desktop/src/updater/storage.h"

#include "apps/desktop/src/updater/config.h"
#include "apps/desktop/src/updater/updater.h"
#include "common/fs/fs.h"
#include "common/jsonread/parse.h"
#include "common/jsonread/reader.h"

namespace morvalix::desktop::updater::storage {

namespace {
// The file holds a few texts and a release's notes.
constexpr off_t kFileLimit = 16 << 20;
}  // namespace

Result<bool> Saved::requires_update(std::string_view running) const {
  auto below = config::requires_update(release.policy, running);
  // An error here ends the decision, even when the mandatory release below could have given an
  // answer.
  if (!below) return fail(below.error());
  if (*below) return true;
  if (!required || !release.mandatory) return false;
  model::Policy pinned;
  // Reuses the floor comparison with the saved version as the floor: running 0.4.0 against a saved
  // 0.5.0 gives true, against 0.4.0 false. Without a saved version there is no floor and the
  // answer is false.
  pinned.min_version = version;
  return config::requires_update(pinned, running);
}

Result<Saved> parse(std::string_view text) {
  auto doc = jsonread::parse(text);
  if (!doc) return fail(doc.error());
  jsonread::ObjectReader r(*doc, "updater state", jsonread::Unknown::ignore);
  Saved s;
  auto preferences = r.record("preferences", model::read_preferences, jsonread::Null::refuse);
  auto release = r.record("release", model::read_release, jsonread::Null::refuse);
  if (!preferences) r.fail("preferences", Error("missing"));
  if (!release) r.fail("release", Error("missing"));
  s.required = r.req<bool>("required");
  s.version = r.opt<std::string>("version");
  s.last_checked = r.opt<std::string>("last_checked");
  // Failures noted above surface only here, so preferences and release may be dereferenced only
  // after this check.
  if (auto done = r.finish(); !done) return fail(done.error());
  s.preferences = *preferences;
  s.release = std::move(*release);
  return s;
}

std::string encode(const Saved& s) {
  json::Writer w;
  w.begin_object();
  w.key("preferences");
  model::write_json(w, s.preferences);
  w.key("release");
  model::write_json(w, s.release);
  w.member("required", s.required);
  // An empty value is written as null, so both keys are present in the file either way.
  for (auto [key, value] : {std::pair{"version", &s.version}, {"last_checked", &s.last_checked}}) {
    w.key(key);
    if (*value) {
      w.string(**value);
    } else {
      w.null();
    }
  }
  w.end_object();
  return w.take();
}

Saved read(const std::filesystem::path& path) {
  auto text = fs::read_regular_file(path, kFileLimit);
  if (!text) return {};
  auto s = parse(*text);
  return s ? std::move(*s) : Saved{};
}

void restore(model::Snapshot& snap, const Saved& s) {
  auto required = s.requires_update(snap.current_version);
  snap.required = required ? *required : s.required;
  snap.preferences = s.preferences;
  snap.release = s.release;
  snap.last_checked = s.last_checked;
  snap.notes_version = s.version;
}

// Through write_file_atomic rather than a fixed temporary name beside the
// file: an exclusive new file cannot be redirected by a link planted there.
Result<void> write(const std::filesystem::path& path, const Saved& s) {
  const std::string bytes = encode(s);
  // A bare file name has no folder to create.
  if (path.has_parent_path() && !fs::mkdir_all(path.parent_path(), 0700)) return fail(ErrSettingsWriteFailed);
  if (!fs::write_file_atomic(path, bytes, 0600)) return fail(ErrSettingsWriteFailed);
  return {};
}

}  // namespace morvalix::desktop::updater::storage
