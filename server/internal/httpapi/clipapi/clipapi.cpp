/*
 * Serves clips, their images and their settings over HTTP on top of a clips service. A handler
 * reads its input, calls the service and writes the result, or hands the error to failure, which
 * picks the status and code. JSON bodies pass through decode, then an ObjectReader, then finish,
 * and their values may be used only after finish succeeds. Images come in through readImage, which
 * reduces the raw and the base64 form to the same bytes. Routes sets each body limit one byte
 * above the handler's own, so that a body just over it still reaches the handler.
 */
#include "server/internal/httpapi/clipapi/clipapi.h"

#include <openssl/evp.h>

#include <fmt/format.h>

#include "common/ids/ids.h"
#include "common/jsonread/parse.h"
#include "common/jsonread/reader.h"
#include "common/mime/mime.h"
#include "server/internal/httpapi/repoapi/repoapi.h"
#include "server/internal/httpapi/reply/reply.h"
#include "server/internal/store/errors.h"

namespace morvalix::httpapi::clipapi {
namespace {

// A body that is not what the route reads: 400, unless it is over its limit.
inline constexpr Sentinel ErrBadBody{"bad clip request body"};

Context request_context(const http::Request& r) { return Context().with_stop(r.stop); }

// Errors are matched with is(), so a sentinel added to another error by also() is still found.
// What none of the tests matches is left to the common store reply.
void failure(http::ResponseWriter& w, const Error& err) {
  if (err.is(clips::ErrLarge)) {
    // Part of an oversized body may still be unread, so the connection is not kept for another
    // request.
    w.close_after();
    return reply::Code(w, 413, "clip_too_large");
  }
  if (err.is(clips::ErrImage)) return reply::Code(w, 415, "clip_image_invalid");
  if (err.is(clips::ErrRequest) || err.is(ErrBadBody)) return reply::Code(w, 400, "invalid_request");
  if (err.is(store::ErrClipNotFound)) return reply::Code(w, 404, "clip_not_found");
  reply::StoreError(w, err);
}

// The one JSON object of the body under `limit`; members the caller does not
// read are refused at finish().
Result<json::Ordered> decode(const http::Request& r, std::size_t limit) {
  // A body of exactly limit bytes passes and one byte more answers 413. The routes let that extra
  // byte in, which is what makes this test reachable.
  if (r.body.size() > limit) return fail(clips::ErrLarge);
  auto v = jsonread::parse(r.body, {.max_depth = reply::kMaxBodyDepth});
  // The parser's error is kept and ErrBadBody is added to it; that mark is what failure turns into
  // 400.
  if (!v) return fail(v.error().also(ErrBadBody));
  // A top-level array, string or null is valid JSON but has no members to read.
  if (!v->is_object()) return fail(ErrBadBody);
  return v;
}

// Marks the reader's error as a bad body so that it answers 400 instead of the store reply.
Result<void> finish(jsonread::ObjectReader& rd) {
  if (auto done = rd.finish(); !done) return fail(done.error().also(ErrBadBody));
  return {};
}

// Standard base64 with padding, nothing else.
Result<std::string> base64(std::string_view in) {
  // Padded base64 comes in groups of four characters. Empty text passes this test and decodes to
  // no bytes.
  if (in.size() % 4 != 0) return fail(ErrBadBody);
  std::size_t pad = 0;
  // EVP_DecodeBlock skips whitespace around its input, so each character is checked here first to
  // keep to the strict form.
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    const bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                       c == '/';
    // Padding is accepted in the last two places only. In "QQ==" positions 2 and 3 qualify and pad
    // becomes 2; in "Q===" the sign at position 1 does not, and it is refused below because it is
    // not a letter of the alphabet.
    if (c == '=' && i + 2 >= in.size()) {
      ++pad;
      continue;
    }
    // Once padding has begun no letter may follow, so "QQ=Q" is refused at its last character.
    if (!alpha || pad > 0) return fail(ErrBadBody);
  }
  // Four characters decode to three bytes, and EVP_DecodeBlock writes all three even for a padded
  // group, so the buffer needs the full size first.
  std::string out(in.size() / 4 * 3, '\0');
  if (in.empty()) return out;
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  if (n < 0) return fail(ErrBadBody);
  // The returned count includes the zero bytes that padding stands for. For "QQ==" n is 3 and pad
  // is 2, which leaves the single byte "A".
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

// What both body forms are reduced to. Here data holds decoded image bytes, not base64; the upload
// uses kind, and the edit uses keep_original.
struct ImageInput {
  std::string kind;
  std::string data;
  bool keep_original = false;
};

Result<ImageInput> readImage(const http::Request& r) {
  const std::string type = r.headers.get("Content-Type").value_or("");
  if (type.starts_with("image/")) {
    // The raw form is measured against the image limit itself. The JSON form below gets the larger
    // kMaxImageBody, since base64 takes four characters for three bytes.
    if (r.body.size() > clips::kMaxBytes) return fail(clips::ErrLarge);
    // A raw body has no place for keep_original, so an edit sent this way always passes false.
    return ImageInput{r.query("kind"), r.body, false};
  }
  auto v = decode(r, kMaxImageBody);
  if (!v) return fail(v.error());
  jsonread::ObjectReader rd(*v, "clip image");
  ImageInput in;
  in.kind = rd.get_or<std::string>("kind", "", jsonread::Null::absent);
  const std::string data = rd.get_or<std::string>("data", "", jsonread::Null::absent);
  in.keep_original = rd.get_or<bool>("keep_original", false, jsonread::Null::absent);
  // The members are checked before the base64 is decoded, so an unknown member is refused without
  // that work.
  if (auto ok = finish(rd); !ok) return fail(ok.error());
  auto bytes = base64(data);
  if (!bytes) return fail(bytes.error());
  in.data = std::move(*bytes);
  return in;
}

void serve_list(http::ResponseWriter& w, const http::Request& r, clips::Service& s) {
  auto list = s.List(request_context(r));
  if (!list) return failure(w, list.error());
  json::Writer jw;
  jw.begin_array();
  for (const store::Clip& c : *list) store::write_json(jw, c);
  jw.end_array();
  reply::JSONText(w, 200, jw.str());
}

// Answers the whole image, one byte range, or several ranges in a multipart body. The image is
// loaded in full in each case and the ranges are cut from it in memory.
void serve_image(http::ResponseWriter& w, const http::Request& r, clips::Service& s) {
  auto data = s.Image(request_context(r), r.path_value("id"), r.query("original") == "1");
  if (!data) return failure(w, data.error());
  // The type is worked out from the first bytes of the image, and the nosniff header below tells
  // browsers to keep to it.
  const std::string type = mime::Sniff(std::string_view(*data).substr(0, mime::kSniffLen));
  const auto size = static_cast<std::int64_t>(data->size());
  w.header().set("X-Content-Type-Options", "nosniff");
  w.header().set("Cache-Control", "no-store");
  w.header().set("Accept-Ranges", "bytes");
  std::vector<repoapi::ByteRange> ranges;
  if (auto header = r.headers.get("Range")) {
    auto parsed = repoapi::parseRange(*header, size);
    if (!parsed) {
      // Only the no-overlap error adds this header, which tells the client the real size; other
      // parse errors get a plain 416.
      if (parsed.error().is(repoapi::ErrNoOverlap)) w.header().set("Content-Range", fmt::format("bytes */{}", size));
      return http::error_text(w, parsed.error().message(), 416);
    }
    ranges = std::move(*parsed);
  }
  // Ranges that add up to more than the image are cheaper sent whole.
  std::int64_t sum = 0;
  for (const auto& b : ranges) sum += b.length;
  const bool head = r.method == "HEAD";
  // The end of a range is inclusive, hence the minus one: start 0 and length 100 of 500 bytes give
  // "bytes 0-99/500".
  auto content_range = [&](const repoapi::ByteRange& b) {
    return fmt::format("bytes {}-{}/{}", b.start, b.start + b.length - 1, size);
  };
  std::string body;
  int status = 206;
  // No Range header leaves the list empty and also ends here. For an image of 100 bytes, ranges
  // 0-79 and 20-99 add up to 160, so the reply is the whole image with 200.
  if (ranges.empty() || sum > size) {
    status = 200;
    w.header().set("Content-Type", type);
    body = std::move(*data);
  } else if (ranges.size() == 1) {
    w.header().set("Content-Type", type);
    w.header().set("Content-Range", content_range(ranges[0]));
    body = data->substr(static_cast<std::size_t>(ranges[0].start), static_cast<std::size_t>(ranges[0].length));
  } else {
    const std::string boundary = ids::random_hex(15).value_or("5f1e4c2a3d6b6a416f9b");
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      // The line break before a boundary ends the data of the part before it, so the first part
      // goes without one. Each part repeats the image type, as the reply's own Content-Type names
      // the multipart format.
      body += fmt::format("{}--{}\r\nContent-Range: {}\r\nContent-Type: {}\r\n\r\n", i == 0 ? "" : "\r\n", boundary,
                          content_range(ranges[i]), type);
      body.append(*data, static_cast<std::size_t>(ranges[i].start), static_cast<std::size_t>(ranges[i].length));
    }
    body += fmt::format("\r\n--{}--\r\n", boundary);
    w.header().set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  }
  // The length is taken from the finished body before the HEAD test, so HEAD reports what GET
  // would send. Headers have to be set before write_header.
  w.header().set("Content-Length", std::to_string(body.size()));
  w.write_header(status);
  if (!head) w.write(body);
}

void serve_upload(http::ResponseWriter& w, const http::Request& r, clips::Service& s) {
  auto in = readImage(r);
  if (!in) return failure(w, in.error());
  auto c = s.Upload(request_context(r), in->kind, in->data);
  if (!c) return failure(w, c.error());
  reply::JSON(w, 201, *c);
}

void serve_edit(http::ResponseWriter& w, const http::Request& r, clips::Service& s) {
  auto in = readImage(r);
  if (!in) return failure(w, in.error());
  auto c = s.Edit(request_context(r), r.path_value("id"), clips::Edit{std::move(in->data), in->keep_original});
  if (!c) return failure(w, c.error());
  reply::JSON(w, 200, *c);
}

void serve_attach(http::ResponseWriter& w, const http::Request& r, clips::Service& s) {
  auto v = decode(r, reply::kMaxBody);
  if (!v) return failure(w, v.error());
  jsonread::ObjectReader rd(*v, "clip attach");
  const std::string thread = rd.get_or<std::string>("thread_id", "", jsonread::Null::absent);
  if (auto ok = finish(rd); !ok) return failure(w, ok.error());
  // A missing, null or empty thread_id all arrive as the empty string, so one test refuses the
  // three.
  if (thread.empty()) return failure(w, ErrBadBody);
  auto ref = s.Attach(request_context(r), r.path_value("id"), thread);
  if (!ref) return failure(w, ref.error());
  reply::JSON(w, 201, *ref);
}

void serve_export(http::ResponseWriter& w, const http::Request& r, clips::Service& s) {
  auto path = s.Export(request_context(r), r.path_value("id"));
  if (!path) return failure(w, path.error());
  json::Writer jw;
  jw.begin_object().member("path", *path).end_object();
  reply::JSONText(w, 200, jw.str());
}

void serve_pin(http::ResponseWriter& w, const http::Request& r, clips::Service& s) {
  auto v = decode(r, reply::kMaxBody);
  if (!v) return failure(w, v.error());
  jsonread::ObjectReader rd(*v, "clip pin");
  // There is no default here, unlike the get_or reads: a body without pinned is refused at finish
  // instead of counting as an unpin.
  const bool pinned = rd.req<bool>("pinned");
  if (auto ok = finish(rd); !ok) return failure(w, ok.error());
  auto c = s.Pin(request_context(r), r.path_value("id"), pinned);
  if (!c) return failure(w, c.error());
  reply::JSON(w, 200, *c);
}

void serve_put_settings(http::ResponseWriter& w, const http::Request& r, clips::Service& s) {
  auto v = decode(r, reply::kMaxBody);
  if (!v) return failure(w, v.error());
  jsonread::ObjectReader rd(*v, "clip settings");
  // A setting left out goes to the service as false or 0, not as unchanged. {"dock":true}
  // therefore also sends the other two switches off and retention_days 0, so a client should send
  // all four.
  store::ClipSettings set;
  set.clipboard = rd.get_or<bool>("clipboard", false, jsonread::Null::absent);
  set.screenshots = rd.get_or<bool>("screenshots", false, jsonread::Null::absent);
  set.dock = rd.get_or<bool>("dock", false, jsonread::Null::absent);
  set.retention_days = rd.get_or<std::int64_t>("retention_days", 0, jsonread::Null::absent);
  if (auto ok = finish(rd); !ok) return failure(w, ok.error());
  if (auto done = s.SetSettings(request_context(r), set); !done) return failure(w, done.error());
  reply::JSON(w, 200, set);
}

}  // namespace

void Routes(http::Mux& mux, std::shared_ptr<clips::Service> service) {
  // Without a service no clip route is registered at all.
  if (!service) return;
  using Serve = void (*)(http::ResponseWriter&, const http::Request&, clips::Service&);
  auto route = [&](Serve serve) {
    // The shared pointer is captured by value, so the service lives as long as the mux keeps the
    // route.
    return [service, serve](http::ResponseWriter& w, http::Request& r) { serve(w, r, *service); };
  };
  // Image bodies are read whole up to the JSON form's limit; the handler
  // answers a raw image over 10 MiB itself, so the client sees the clip code.
  mux.handle("GET /v1/clips", route(serve_list));
  mux.handle("POST /v1/clips", route(serve_upload), http::max_body(kMaxImageBody + 1));
  mux.handle("POST /v1/clips/{id}/edit", route(serve_edit), http::max_body(kMaxImageBody + 1));
  mux.handle("POST /v1/clips/{id}/attach", route(serve_attach), http::max_body(reply::kMaxBody + 1));
  mux.handle("GET /v1/clips/{id}/image", route(serve_image));
  mux.handle("POST /v1/clips/{id}/export", route(serve_export));
  mux.handle("PATCH /v1/clips/{id}", route(serve_pin), http::max_body(reply::kMaxBody + 1));
  mux.handle("DELETE /v1/clips/{id}", [service](http::ResponseWriter& w, http::Request& r) {
    auto done = service->Delete(request_context(r), r.path_value("id"));
    if (!done) return failure(w, done.error());
    w.write_header(204);
  });
  mux.handle("GET /v1/settings/clips", [service](http::ResponseWriter& w, http::Request& r) {
    auto s = service->Settings(request_context(r));
    if (!s) return failure(w, s.error());
    reply::JSON(w, 200, *s);
  });
  mux.handle("PUT /v1/settings/clips", route(serve_put_settings), http::max_body(reply::kMaxBody + 1));
}

}  // namespace morvalix::httpapi::clipapi
