// The clip routes:
//   GET    /v1/clips                  200 [clip...], most recently added first
//   POST   /v1/clips                  image; 201 the stored clip
//   POST   /v1/clips/{id}/edit        image; 200 the updated clip
//   POST   /v1/clips/{id}/attach      {"thread_id"}; 201 the attachment reference
//   GET    /v1/clips/{id}/image       ?original=1; 200/206 the image bytes
//   POST   /v1/clips/{id}/export      200 {"path"}
//   PATCH  /v1/clips/{id}             {"pinned"}; 200 the updated clip
//   DELETE /v1/clips/{id}             204
//   GET    /v1/settings/clips         200 the clip settings
//   PUT    /v1/settings/clips         the clip settings; 200 as sent
// An image is the raw body when the Content-Type begins with "image/" (kind
// from the query), else JSON {"kind","data" (standard base64),
// "keep_original"}. Failures answer {"code"}: 413 "clip_too_large", 415
// "clip_image_invalid", 400 "invalid_request", 404 "clip_not_found", else
// the store error reply.
#pragma once

#include <cstddef>
#include <memory>

#include "server/internal/clips/clips.h"
#include "server/internal/httpapi/http/http.h"

namespace morvalix::httpapi::clipapi {

// The base64 size of a 10 MiB image (13,981,016 bytes) and room for the rest.
inline constexpr std::size_t kMaxImageBody = 13'985'112;

void Routes(http::Mux& mux, std::shared_ptr<clips::Service> service);

}  // namespace morvalix::httpapi::clipapi
