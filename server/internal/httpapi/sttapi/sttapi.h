// The speech-to-text routes:
//   GET  /v1/settings/stt          200 {"configured","model","key_hint"?}
//   PUT  /v1/settings/stt          {"key"?, "model"?} (null or absent: unchanged,
//                                  "" key: cleared); 200 and the new status
//   POST /v1/stt/transcriptions    {"data","format","language"?}, at most
//                                  32 MiB; 200 {"text"}
// Failures answer {"code"}: 400 "invalid_request" (a bad body, or a key the
// secret store's rule refuses), 409 "stt_not_configured", 502
// "stt_key_rejected", 402 "stt_credits_exhausted", 429 "stt_rate_limited",
// 502 "stt_upstream_error", 503 "keychain_unavailable", 500
// "stt_config_invalid" (the settings cannot be read or written). The key
// itself is never part of an answer. Handlers block on the handler threads
// (a transcription up to the client's 60 s).
#pragma once

#include <cstddef>
#include <memory>

#include "server/internal/httpapi/http/http.h"
#include "server/internal/stt/stt.h"

namespace morvalix::httpapi::sttapi {

// Encoded audio of a few minutes of speech fits well below this.
inline constexpr std::size_t kMaxTranscriptionBody = 32u << 20;

void Routes(http::Mux& mux, std::shared_ptr<stt::Service> service);

}  // namespace morvalix::httpapi::sttapi
