// The clip store: one row per distinct image (deduplicated by content hash)
// and the clip settings in app_settings. Each operation is one statement and
// every change hands back the rows as that statement left them, so the clips
// service (its only caller, which serialises uploads, edits and clean-ups
// itself) always works from what is stored. No state; any thread may call it.
#pragma once

#include <string>
#include <vector>

#include "common/context/context.h"
#include "common/error/error.h"
#include "common/time/time.h"
#include "server/internal/store/clip_types.h"
#include "server/internal/store/db/db.h"
#include "server/internal/store/settings_types.h"

namespace morvalix::store::clipstore {

// The app_settings key of the clip settings (seeded with the database).
inline constexpr std::string_view kSettingsKey = "clips";

class Store {
 public:
  explicit Store(db::DB& db) : db_(db) {}

  // Most recently added first, ties by id.
  Result<std::vector<store::Clip>> Clips(const Context& ctx);
  // ErrClipNotFound for an unknown id.
  Result<store::Clip> Clip(const Context& ctx, const std::string& id);
  // Stores id, kind, original_file, width, height, mime and hash. An image
  // whose hash is stored already adds nothing: the existing clip comes back
  // with its added_at moved to now, so a returned id other than the offered
  // one tells the caller to discard the file it wrote.
  Result<store::Clip> PutClip(const Context& ctx, const store::Clip& clip);
  // Replaces the files, size and mime of clip.id; hash, kind, pin and
  // added_at stay. ErrClipNotFound for an unknown id.
  Result<store::Clip> EditClip(const Context& ctx, const store::Clip& clip);
  // ErrClipNotFound for an unknown id.
  Result<store::Clip> PinClip(const Context& ctx, const std::string& id, bool pinned);
  // The deleted row, whose files the caller removes. ErrClipNotFound for an
  // unknown id.
  Result<store::Clip> DeleteClip(const Context& ctx, const std::string& id);
  // Deletes the unpinned clips added strictly before cutoff and returns them
  // in no defined order.
  Result<std::vector<store::Clip>> ExpireClips(const Context& ctx, timefmt::Time cutoff);

  // Members missing from the stored value read as false or 0; a missing row
  // is db::ErrNoRows.
  Result<store::ClipSettings> ClipSettings(const Context& ctx);
  // Rewrites the seeded row; a missing row stays missing.
  Result<void> PutClipSettings(const Context& ctx, const store::ClipSettings& s);

 private:
  db::DB& db_;
};

}  // namespace morvalix::store::clipstore
