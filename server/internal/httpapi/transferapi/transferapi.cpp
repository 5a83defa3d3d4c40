/*
 * Turns the two archive routes into calls on the Transfer service and its results into HTTP
 * replies. An import passes import_head first, which looks at the announced length, then the
 * handler, which checks the real size, parses, decodes and only then calls Import. Errors from
 * decoding and importing share import_error, while export errors go straight to the store's
 * mapping.
 */
#include "server/internal/httpapi/transferapi/transferapi.h"

#include <charconv>
#include <cstdint>
#include <optional>

#include "server/internal/httpapi/reply/reply.h"

namespace morvalix::httpapi::transferapi {

namespace mt = memorytransfer;

namespace {

// Errors answered with 400 and their own text as the code. ErrTooLarge is not among them because
// import_error gives it 413.
constexpr const Sentinel* kImportErrors[] = {&mt::ErrVersion, &mt::ErrInvalid, &mt::ErrProjectRequired,
                                             &mt::ErrReference};

// An archive over the limit is refused before any of it is read or
// written. A body sent without its length is read one byte past the limit
// (a longer one gets the HTTP core's plain 413), so the handler can tell.
std::optional<std::size_t> import_head(http::ResponseWriter& w, http::Request& r) {
  if (auto length = r.headers.get("Content-Length")) {
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), n);
    // from_chars stops at the first character that is not a digit, so the end check keeps "12x"
    // from counting as 12. A length that does not parse or overflows 64 bits is not refused here;
    // the cap returned below still applies to it. Exactly kMaxImportBody passes.
    if (ec == std::errc() && end == length->data() + length->size() && n > kMaxImportBody) {
      reply::Code(w, 413, mt::ErrTooLarge.text);
      return std::nullopt;
    }
  }
  return kMaxImportBody + 1;
}

void import_error(http::ResponseWriter& w, const Error& err) {
  if (err.is(mt::ErrTooLarge)) return reply::Code(w, 413, mt::ErrTooLarge.text);
  for (const Sentinel* s : kImportErrors) {
    if (err.is(*s)) return reply::Code(w, 400, s->text);
  }
  reply::StoreError(w, err);
}

}  // namespace

void Routes(http::Mux& mux, std::shared_ptr<Transfer> transfer) {
  mux.handle("GET /v1/memory/export", [transfer](http::ResponseWriter& w, http::Request& r) {
    const std::string format = r.query("format");
    // Checked before Export, so an unknown format costs no export. An absent format arrives as the
    // empty string and gets JSON.
    if (format != "" && format != "json" && format != "markdown") return reply::Code(w, 400, "invalid_request");
    auto archive = transfer->Export(Context().with_stop(r.stop), r.query("project_id"));
    if (!archive) return reply::StoreError(w, archive.error());
    if (format == "markdown") {
      // The whole zip is built before the status is written, so a failure here can still be
      // answered as an error.
      auto zip = mt::MarkdownZip(*archive);
      if (!zip) return reply::StoreError(w, zip.error());
      w.header().set("Content-Type", "application/zip");
      w.write_header(200);
      w.write(*zip);
      return;
    }
    reply::JSONText(w, 200, mt::Encode(*archive));
  });

  mux.handle(
      "POST /v1/memory/import",
      [transfer](http::ResponseWriter& w, http::Request& r) {
        // Catches the body that came without a usable length and was read up to the extra byte.
        if (r.body.size() > kMaxImportBody) return reply::Code(w, 413, mt::ErrTooLarge.text);
        auto body = mt::Parse(r.body, reply::kMaxBodyDepth);
        if (!body || !body->is_object()) return reply::Code(w, 400, "invalid_request");
        auto req = mt::DecodeRequest(*body);
        if (!req) return import_error(w, req.error());
        auto done = transfer->Import(Context().with_stop(r.stop), *req);
        if (!done) return import_error(w, done.error());
        reply::JSON(w, 200, *done);
      },
      import_head);
}

}  // namespace morvalix::httpapi::transferapi
