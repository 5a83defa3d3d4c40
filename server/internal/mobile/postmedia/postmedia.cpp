/*
 * Answers a request for one media entry of a marketing post with a JPEG preview. The handler looks
 * up the post, picks the entry by index, swaps a video for its poster, fetches the bytes through
 * ReadMedia and hands them to preview; a failure at any of these steps gives the same 404.
 * PostStore reads posts from the database, and MediaFiles reads files beneath the project's folder
 * and compares them with what the entry claims.
 */
#include "server/internal/mobile/postmedia/postmedia.h"

#include <fcntl.h>

#include <charconv>
#include <cstdint>
#include <cstring>

#include "common/fs/fs.h"
#include "common/json/members.h"
#include "common/jsonread/parse.h"
#include "server/internal/httpapi/reply/reply.h"

namespace morvalix::mobile::postmedia {

namespace reply = httpapi::reply;

namespace {

// False only for a value of the wrong type or range; an absent or null member leaves out at its
// default.
bool integer_of(const json::Ordered& obj, const char* key, std::int64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_number_integer()) return false;
  // A larger unsigned value would not fit the signed result.
  if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return false;
  out = it->get<std::int64_t>();
  return true;
}

void missing(http::ResponseWriter& w) { reply::Code(w, 404, "media_missing"); }

// A decimal integer, optionally signed, nothing else.
bool decimal(std::string_view s, std::int64_t& out) {
  // from_chars takes a minus sign but no plus, so "+3" needs the sign removed.
  if (s.starts_with('+')) s.remove_prefix(1);
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // The end check refuses leftover text: "1.0" stops at the dot. A number too large for 64 bits is
  // caught by ec.
  return !s.empty() && ec == std::errc() && end == s.data() + s.size();
}

// One name of a folder entry: the project id becomes a folder name.
bool plain_name(std::string_view s) {
  return !s.empty() && s != "." && s != ".." && s.find('/') == std::string_view::npos &&
         s.find('\0') == std::string_view::npos;
}

}  // namespace

Result<std::vector<Media>> DecodeMedia(std::string_view text) {
  jsonread::ParseOptions opts;
  opts.duplicates = jsonread::Duplicates::last_wins;
  auto v = jsonread::parse(text, opts);
  if (!v) return fail(v.error().wrap("decode media"));
  std::vector<Media> out;
  if (v->is_null()) return out;
  if (!v->is_array()) return fail(Error("decode media: not a list"));
  for (const auto& e : *v) {
    Media m;
    if (!e.is_object() || !json::optional_text(e, "kind", m.Kind) || !integer_of(e, "duration_ms", m.DurationMS) ||
        !json::optional_text(e, "path", m.Path) || !json::optional_text(e, "poster", m.Poster) || !json::optional_text(e, "mime", m.Mime) ||
        !integer_of(e, "width", m.Width) || !integer_of(e, "height", m.Height)) {
      // One bad entry fails the whole list, so an index keeps meaning the stored position.
      return fail(Error("decode media: not a media entry"));
    }
    out.push_back(std::move(m));
  }
  return out;
}

Result<Post> PostStore::Get(const Context& ctx, const std::string& id) {
  Post p;
  std::string media;
  auto r = db_.QueryRow(ctx, "SELECT id, project_id, media FROM marketing_posts WHERE id = $1", {id})
               .Scan(p.ID, p.ProjectID, media);
  if (!r) {
    if (r.error().is(store::db::ErrNoRows)) return fail(ErrPostNotFound);
    return fail(r.error().wrap("read post"));
  }
  auto list = DecodeMedia(media);
  if (!list) return fail(list.error());
  p.MediaList = std::move(*list);
  return p;
}

Result<std::string> MediaFiles::Read(const Context&, const std::string& project_id, const Media& m) const {
  if (!plain_name(project_id)) return fail(ErrRejected);
  fs::Fd data(::open(data_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!data) return fail(Error("open data folder: " + std::string(std::strerror(errno))));
  // The folder itself is reached without following any link.
  auto root = fs::open_beneath(data.get(), std::filesystem::path("media") / project_id,
                               O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (!root) return fail(root.error().wrap("open media folder"));
  if (m.Path.empty()) return fail(ErrRejected);
  auto fd = fs::open_read_beneath(root->get(), m.Path);
  if (!fd) return fail(Error(ErrRejected).wrap(fd.error().message()));
  // Asking for one byte more than the limit tells a file of exactly that size from a larger one
  // without reading the rest.
  auto bytes = fs::read_up_to(fd->get(), limit_ + 1);
  if (!bytes) return fail(bytes.error());
  if (bytes->size() > limit_) return fail(ErrRejected);
  auto h = ReadHeader(*bytes);
  // The type comes from the bytes, not from the file name; an entry with an empty Mime is refused
  // as well.
  if (!h || "image/" + h->Format != m.Mime) return fail(ErrRejected);
  // Only 0 × 0 means the size is unknown. With 20 × 0 both sides are still compared, and a real
  // height does not match.
  const bool sized = m.Width != 0 || m.Height != 0;
  if (sized && (h->Width != m.Width || h->Height != m.Height)) return fail(ErrRejected);
  return std::move(*bytes);
}

// The handler owns the options but holds Posts as a plain pointer, so the reader must outlive it.
http::Handler New(Options opts) {
  return [o = std::move(opts)](http::ResponseWriter& w, http::Request& r) {
    if (!r.raw_query.empty()) return missing(w);
    const Context ctx = r.context.with_stop(r.stop);
    auto post = o.Posts->Get(ctx, r.path_value("pid"));
    std::int64_t n = 0;
    // The order matters: the list is looked at only once the post is known to exist, and a
    // negative index is gone before the conversion to size_t.
    if (!post || !decimal(r.path_value("n"), n) || n < 0 ||
        n >= static_cast<std::int64_t>(post->MediaList.size())) {
      return missing(w);
    }
    Media m = post->MediaList[static_cast<std::size_t>(n)];
    // The poster's size is not stored, so width and height stay 0 and MediaFiles::Read skips the
    // size comparison.
    if (m.Kind == "video") m = Media{.Kind = "image", .Path = m.Poster, .Mime = "image/jpeg"};
    auto bytes = o.ReadMedia(ctx, post->ProjectID, m);
    if (!bytes) return missing(w);
    auto jpeg = preview(*bytes);
    if (!jpeg) return missing(w);
    // Headers are sent only once the JPEG exists, so each earlier failure could still answer 404.
    w.header().set("Content-Type", "image/jpeg");
    w.header().set("Cache-Control", "no-store");
    w.header().set("X-Content-Type-Options", "nosniff");
    w.write_header(200);
    w.write(*jpeg);
  };
}

}  // namespace morvalix::mobile::postmedia
