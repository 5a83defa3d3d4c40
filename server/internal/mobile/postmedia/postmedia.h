// A marketing post's picture for the phone: GET
// /m/v1/marketing/posts/{pid}/media/{n} answers the post's n-th media entry
// (a video's poster in its place) as a JPEG of at most 1080 pixels on its
// longer side, on white. The post and the file come through two narrow
// readers; the handler keeps no state and runs on the request's thread.
// Every failure answers the same 404 "media_missing": the phone is never
// told why a picture could not be made.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context/context.h"
#include "common/error/error.h"
#include "server/internal/httpapi/http/http.h"
#include "server/internal/store/db/db.h"

namespace morvalix::mobile::postmedia {

// An image whose header cannot be read, or whose size is 0 or above
// kMaxPixels.
inline constexpr Sentinel ErrInvalid{"media_invalid"};
// A stored file that is not the image its entry says, or too large.
inline constexpr Sentinel ErrRejected{"media_rejected"};
inline constexpr Sentinel ErrPostNotFound{"post not found"};

// Checked from the header, before any pixel memory is taken.
inline constexpr std::int64_t kMaxPixels = 40'000'000;
// The longest side of a preview.
inline constexpr std::int64_t kPreviewSide = 1080;
inline constexpr int kPreviewQuality = 85;
// The most bytes the media reader takes from one file.
inline constexpr std::size_t kMaxMediaBytes = 5u << 20;

// One entry of a post's stored media list.
struct Media {
  std::string Kind;  // "image" or "video"
  std::int64_t DurationMS = 0;
  std::string Path;    // beneath the project's media folder
  std::string Poster;  // a video's still picture, a JPEG
  std::string Mime;
  std::int64_t Width = 0;
  std::int64_t Height = 0;
};

struct Post {
  std::string ID;
  std::string ProjectID;
  std::vector<Media> MediaList;
};

// The stored media list, strictly: a list of objects whose known members
// have their types; unknown members are ignored, null reads as empty.
Result<std::vector<Media>> DecodeMedia(std::string_view text);

class PostReader {
 public:
  virtual ~PostReader() = default;
  // ErrPostNotFound for an unknown id.
  virtual Result<Post> Get(const Context& ctx, const std::string& id) = 0;
};

using MediaReader =
    std::function<Result<std::string>(const Context& ctx, const std::string& project_id, const Media& m)>;

struct Options {
  PostReader* Posts = nullptr;
  MediaReader ReadMedia;
};

// The handler the gate mounts at "GET /m/v1/marketing/posts/{pid}/media/{n}".
http::Handler New(Options opts);

// The image (PNG, JPEG or GIF's first frame) scaled by nearest neighbour so
// that its longer side is at most kPreviewSide, over opaque white, as a JPEG
// of kPreviewQuality.
Result<std::string> preview(std::string_view image);

// What an image's header says.
struct Header {
  std::string Format;  // "png", "jpeg" or "gif"
  std::int64_t Width = 0;
  std::int64_t Height = 0;
};
// The header alone; no pixel is decoded.
Result<Header> ReadHeader(std::string_view image);

// The posts as the marketing posts table holds them.
class PostStore final : public PostReader {
 public:
  explicit PostStore(store::db::DB& db) : db_(db) {}
  Result<Post> Get(const Context& ctx, const std::string& id) override;

 private:
  store::db::DB& db_;
};

// A project's media files, in <data>/media/<project id>. An entry's path
// is opened beneath that folder only: "..", an absolute path or a link that
// leads out of it is refused, as is anything but a regular file.
class MediaFiles {
 public:
  explicit MediaFiles(std::filesystem::path data_dir, std::size_t limit = kMaxMediaBytes)
      : data_(std::move(data_dir)), limit_(limit) {}
  // The file's bytes when they are the image the entry names (its type, and
  // its size unless the entry gives 0 × 0); else ErrRejected.
  Result<std::string> Read(const Context& ctx, const std::string& project_id, const Media& m) const;

 private:
  std::filesystem::path data_;
  std::size_t limit_;
};

}  // namespace morvalix::mobile::postmedia
