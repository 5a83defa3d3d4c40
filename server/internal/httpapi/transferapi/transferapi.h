// The memory archive routes:
//   GET /v1/memory/export?project_id=&format=json|markdown   the archive, or its Markdown zip
//   POST /v1/memory/import {"archive", "projects"}            {"imported", "skipped"}
// The import body is read strictly, with numbers kept as written, and may be
// larger than other JSON bodies: an archive file the desktop reads is at most
// 10 MiB (about as many exported records, with their history, as one import
// takes), and the wrapper and project mapping get 1 MiB on top.
//
// Stateless; handlers block on the transfer service on the request's thread.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "common/context/context.h"
#include "common/error/error.h"
#include "server/internal/httpapi/http/http.h"
#include "server/internal/memorytransfer/memorytransfer.h"

namespace morvalix::httpapi::transferapi {

inline constexpr std::size_t kMaxArchiveFile = 20971520;
inline constexpr std::size_t kMaxImportBody = kMaxArchiveFile + (1u << 20);

class Transfer {
 public:
  virtual ~Transfer() = default;
  // store::ErrProjectNotFound for an unknown project.
  virtual Result<memorytransfer::Archive> Export(const Context& ctx, const std::string& project) = 0;
  virtual Result<memorytransfer::ImportResult> Import(const Context& ctx, const memorytransfer::Request& req) = 0;
};

template <class S>
class TransferOf final : public Transfer {
 public:
  explicit TransferOf(S& s) : s_(s) {}
  Result<memorytransfer::Archive> Export(const Context& ctx, const std::string& project) override {
    return s_.Export(ctx, project);
  }
  Result<memorytransfer::ImportResult> Import(const Context& ctx, const memorytransfer::Request& req) override {
    return s_.Import(ctx, req);
  }

 private:
  S& s_;
};

// Export: 200 application/json or application/zip; 400 "invalid_request"
// for another format, 404 "project_not_found". Import: 200; 400 with the
// import's code ("memory_import_invalid" also for members the format does
// not name), 400 "invalid_request" for a body that is not one JSON object,
// 413 "memory_import_too_large" over kMaxImportBody (before the body is
// read when its length is announced) or over the import's own limits.
void Routes(http::Mux& mux, std::shared_ptr<Transfer> transfer);

}  // namespace morvalix::httpapi::transferapi
