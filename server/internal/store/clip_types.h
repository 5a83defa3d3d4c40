// Clips: images the user captured, one record per distinct image, and the
// JSON writers of the clip record and the clip settings. Plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/contract/envelope.h"
#include "common/json/json.h"
#include "common/time/time.h"
#include "server/internal/store/settings_types.h"

namespace morvalix::store {

inline constexpr std::string_view kClipScreenshot = "screenshot";
inline constexpr std::string_view kClipCopied = "copied";
inline constexpr std::string_view kClipBrowser = "browser";

struct Clip {
  std::string id;
  std::optional<std::string> project_id;  // cleared when the project row goes
  std::string kind;
  bool pinned = false;  // pinned clips never expire
  timefmt::Time created_at;
  timefmt::Time updated_at;
  timefmt::Time added_at;  // last upload of the image; drives the order and expiry
  std::string original_file;
  std::string edited_file;  // empty when never edited
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::string mime;
  std::string hash;  // content hash of the uploaded image, unique over all clips
  bool operator==(const Clip&) const = default;
};

inline void write_json(json::Writer& w, const Clip& c) {
  w.begin_object();
  w.member("id", c.id);
  w.key("project_id");
  if (c.project_id) w.string(*c.project_id);
  else w.null();
  w.member("kind", c.kind).member("pinned", c.pinned);
  w.member("created_at", contract::server_time(c.created_at));
  w.member("updated_at", contract::server_time(c.updated_at));
  w.member("added_at", contract::server_time(c.added_at));
  w.member("original_file", c.original_file).member("edited_file", c.edited_file);
  w.member("width", c.width).member("height", c.height);
  w.member("mime", c.mime).member("hash", c.hash);
  w.end_object();
}

inline void write_json(json::Writer& w, const ClipSettings& s) {
  w.begin_object();
  w.member("clipboard", s.clipboard).member("screenshots", s.screenshots).member("dock", s.dock);
  w.member("retention_days", s.retention_days);
  w.end_object();
}

}  // namespace morvalix::store
