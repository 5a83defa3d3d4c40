/*
 * Builds the SQL that reads and changes clips and turns the returned rows into Clip values.
 * Statements on the clips table take their column list from one helper, so a SELECT and a
 * RETURNING clause yield the same columns in the same order. Operations on a single id pass
 * through a second helper that turns an empty result into ErrClipNotFound. The settings take
 * another path: they are one JSON text in app_settings, written whole and checked member by member
 * when read back.
 */
#include "server/internal/store/clipstore/store.h"

#include "common/jsonread/parse.h"
#include "server/internal/store/db/collect.h"
#include "server/internal/store/errors.h"

namespace morvalix::store::clipstore {

namespace {

// The columns in Clip's field order.
constexpr std::string_view kColumns =
    " id, project_id, kind, pinned, created_at, updated_at, added_at, original_file, edited_file, width, height, "
    "mime, hash";

// The column list brings its own leading space but no trailing one, so head ends in a bare keyword
// and tail must start with a space: "SELECT" and " FROM clips" give "SELECT id, ..., hash FROM
// clips".
std::string with_columns(std::string_view head, std::string_view tail = {}) {
  std::string out(head);
  out += kColumns;
  out += tail;
  return out;
}

// One returned row; no row is an unknown clip.
Result<store::Clip> one(Result<db::Rows> rows) {
  auto r = db::CollectExactlyOneRow(std::move(rows), db::RowToStruct<store::Clip>);
  // Other errors, such as a failed query, pass through unchanged, so callers can tell them from an
  // unknown id.
  if (!r && r.error().is(db::ErrNoRows)) return fail(ErrClipNotFound);
  return r;
}

Result<store::ClipSettings> read_settings(std::string_view text) {
  // With a repeated member the later one counts: {"dock":true,"dock":false} reads as dock false.
  auto parsed = jsonread::parse(text, {.duplicates = jsonread::Duplicates::last_wins});
  if (!parsed) return fail(parsed.error().wrap("clip settings"));
  if (!parsed->is_object()) return fail(Error("clip settings: not an object"));
  store::ClipSettings s;
  // An absent or null member leaves the field at its initial value; a value of another type, such
  // as 1 or "true", fails the whole read.
  auto flag = [&](const char* key, bool& out) -> Result<void> {
    auto it = parsed->find(key);
    if (it == parsed->end() || it->is_null()) return {};
    if (!it->is_boolean()) return fail(Error(std::string("clip settings: ") + key + " is not a boolean"));
    out = it->get<bool>();
    return {};
  };
  for (auto [key, out] : {std::pair{"clipboard", &s.clipboard}, std::pair{"screenshots", &s.screenshots},
                          std::pair{"dock", &s.dock}}) {
    if (auto r = flag(key, *out); !r) return fail(r.error());
  }
  if (auto it = parsed->find("retention_days"); it != parsed->end() && !it->is_null()) {
    // A quoted "7" or a fraction such as 7.5 is refused rather than converted.
    if (!it->is_number_integer()) return fail(Error("clip settings: retention_days is not an integer"));
    s.retention_days = it->get<std::int64_t>();
  }
  return s;
}

}  // namespace

Result<std::vector<store::Clip>> Store::Clips(const Context& ctx) {
  return db::CollectRows(db_.Query(ctx, with_columns("SELECT", " FROM clips ORDER BY added_at DESC, id")),
                         db::RowToStruct<store::Clip>);
}

Result<store::Clip> Store::Clip(const Context& ctx, const std::string& id) {
  return one(db_.Query(ctx, with_columns("SELECT", " FROM clips WHERE id = $1"), {id}));
}

// Insert and clash both return a row, so the unknown-clip mapping is not needed here.
Result<store::Clip> Store::PutClip(const Context& ctx, const store::Clip& c) {
  // The hash clash turns into the added_at update inside the one statement,
  // so two uploads of the same image at once still end in one row.
  return db::CollectExactlyOneRow(
      db_.Query(ctx,
                with_columns("INSERT INTO clips(id, kind, original_file, width, height, mime, hash) "
                             "VALUES ($1, $2, $3, $4, $5, $6, $7) "
                             "ON CONFLICT(hash) DO UPDATE SET added_at = now() RETURNING"),
                {c.id, c.kind, c.original_file, c.width, c.height, c.mime, c.hash}),
      db::RowToStruct<store::Clip>);
}

// Both file names are overwritten with what the caller passes, so an empty edited_file clears the
// stored one. Leaving added_at alone means an edit does not delay expiry.
Result<store::Clip> Store::EditClip(const Context& ctx, const store::Clip& c) {
  return one(db_.Query(ctx,
                       with_columns("UPDATE clips SET original_file = $2, edited_file = $3, width = $4, height = $5, "
                                    "mime = $6, updated_at = now() WHERE id = $1 RETURNING"),
                       {c.id, c.original_file, c.edited_file, c.width, c.height, c.mime}));
}

// updated_at moves even when the clip already has the requested pin state.
Result<store::Clip> Store::PinClip(const Context& ctx, const std::string& id, bool pinned) {
  return one(db_.Query(ctx, with_columns("UPDATE clips SET pinned = $2, updated_at = now() WHERE id = $1 RETURNING"),
                       {id, pinned}));
}

Result<store::Clip> Store::DeleteClip(const Context& ctx, const std::string& id) {
  return one(db_.Query(ctx, with_columns("DELETE FROM clips WHERE id = $1 RETURNING"), {id}));
}

Result<std::vector<store::Clip>> Store::ExpireClips(const Context& ctx, timefmt::Time cutoff) {
  // Both sides are fixed-width UTC text, so text order is time order.
  return db::CollectRows(
      db_.Query(ctx, with_columns("DELETE FROM clips WHERE pinned = 0 AND added_at < $1 RETURNING"), {cutoff}),
      db::RowToStruct<store::Clip>);
}

Result<store::ClipSettings> Store::ClipSettings(const Context& ctx) {
  std::string value;
  auto r = db_.QueryRow(ctx, "SELECT value FROM app_settings WHERE key = $1", {kSettingsKey}).Scan(value);
  if (!r) return fail(r.error());
  return read_settings(value);
}

Result<void> Store::PutClipSettings(const Context& ctx, const store::ClipSettings& s) {
  json::Writer w;
  // All four members are written, so saving over a partial stored value makes it complete.
  write_json(w, s);
  // Written whether or not the row is there: an update of a missing row
  // would store nothing and still succeed.
  auto r = db_.Exec(ctx,
                    "INSERT INTO app_settings(key, value, updated_at) VALUES ($1, $2, now()) "
                    "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at",
                    {kSettingsKey, w.str()});
  if (!r) return fail(r.error());
  return {};
}

}  // namespace morvalix::store::clipstore
