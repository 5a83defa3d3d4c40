// The routes of a project's folder and git repository:
//   GET  /v1/projects/{id}/files               tracked and untracked files, at most 50,000
//   GET  /v1/projects/{id}/file?path=          one file as JSON, at most 1 MiB of text
//   GET  /v1/projects/{id}/raw?path=           one file's bytes, sandboxed, with ranges and conditions
//   GET  /v1/projects/{id}/git/status          the working tree's status
//   GET  /v1/projects/{id}/git/diff?path=&staged=1&commit=
//   GET  /v1/projects/{id}/git/log?skip=       {"commits": [...]}, 100 a page
//   GET  /v1/projects/{id}/git/commits/{sha}   one commit with its files
//   POST /v1/projects/{id}/git/{stage,unstage,commit,pull,push}
//                                              the action, then the status read anew
// The handlers find the project, check input and map the repository
// operations' outcome; every git call is the guarded runner's, bounded in
// time. They run on the HTTP core's handler threads, block there, and keep
// no state; what Deps points at must outlive the mux.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context/context.h"
#include "server/internal/httpapi/http/http.h"
#include "server/internal/httpapi/projectfolder/projectfolder.h"
#include "server/internal/store/team_types.h"

namespace morvalix::httpapi::repoapi {

using ProjectStore = projectfolder::ProjectList;
template <class S>
using ProjectStoreOf = projectfolder::ProjectListOf<S>;

struct Deps {
  // Drops the project-facts cache entry of a folder; may be empty.
  std::function<void(const std::string& folder)> InvalidateFacts;
  std::shared_ptr<ProjectStore> Projects;
  // Whether an active run belongs to the project; may be empty: never busy.
  std::function<bool(const std::string& project_id)> ProjectBusy;
};

void Routes(http::Mux& mux, Deps deps);

// Serving one open regular file as static content: the type by extension
// or sniffing, Last-Modified and an ETag, single and multipart ranges,
// conditional requests and HEAD. The caller keeps the descriptor open.
void ServeFile(http::ResponseWriter& w, const http::Request& r, const std::string& name, int fd,
               std::int64_t size, std::int64_t mtime_ns);

// Exposed for tests: a Range header against a size. Malformed gives
// ErrInvalidRange; ranges that all start past the end give ErrNoOverlap.
inline constexpr Sentinel ErrInvalidRange{"invalid range"};
inline constexpr Sentinel ErrNoOverlap{"invalid range: failed to overlap"};
struct ByteRange {
  std::int64_t start = 0;
  std::int64_t length = 0;
  bool operator==(const ByteRange&) const = default;
};
Result<std::vector<ByteRange>> parseRange(std::string_view header, std::int64_t size);
// An HTTP date (IMF-fixdate, RFC 850 or asctime) as Unix seconds.
std::optional<std::int64_t> parseHTTPDate(std::string_view s);

}  // namespace morvalix::httpapi::repoapi
