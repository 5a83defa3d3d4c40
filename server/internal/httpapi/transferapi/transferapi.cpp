#include "server/internal/httpapi/transferapi/transferapi.h"

#include "server/internal/httpapi/reply/reply.h"

namespace morvalix::httpapi::transferapi {

namespace mt = memorytransfer;

namespace {

constexpr const Sentinel* kImportErrors[] = {&mt::ErrVersion, &mt::ErrInvalid, &mt::ErrProjectRequired,
                                             &mt::ErrReference};

void import_error(http::ResponseWriter& w, const Error& err) {
  for (const Sentinel* s : kImportErrors) {
    if (err.is(*s)) return reply::Code(w, 400, s->text);
  }
  reply::StoreError(w, err);
}

}  // namespace

void Routes(http::Mux& mux, std::shared_ptr<Transfer> transfer) {
  mux.handle("GET /v1/memory/export", [transfer](http::ResponseWriter& w, http::Request& r) {
    const std::string format = r.query("format");
    if (format != "" && format != "json" && format != "markdown") return reply::Code(w, 400, "invalid_request");
    auto archive = transfer->Export(Context().with_stop(r.stop), r.query("project_id"));
    if (!archive) return reply::StoreError(w, archive.error());
    if (format == "markdown") {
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
        auto body = mt::Parse(r.body, reply::kMaxBodyDepth);
        if (!body || !body->is_object()) return reply::Code(w, 400, "invalid_request");
        auto req = mt::DecodeRequest(*body);
        if (!req) return import_error(w, req.error());
        auto done = transfer->Import(Context().with_stop(r.stop), *req);
        if (!done) return import_error(w, done.error());
        reply::JSON(w, 200, *done);
      },
      http::max_body(kMaxImportBody));
}

}  // namespace morvalix::httpapi::transferapi
