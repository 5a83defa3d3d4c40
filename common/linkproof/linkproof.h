// The proof a listener gives before a runner hands it the app token. The
// connection file outlives a crashed server, and any program may then open
// the port it names; so the runner first sends a fresh random nonce and only
// goes on when the answer is the HMAC-SHA256 of that nonce keyed with the
// token, which only the server that wrote the file can compute. The token
// itself never travels in this exchange. Used by both ends of the link; pure
// functions, any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/error/error.h"

namespace morvalix::linkproof {

// GET kPath?nonce=<nonce> answers {"proof": prove(token, nonce)}; it needs no
// bearer and is refused with an Origin header.
inline constexpr std::string_view kPath = "/v1/runner/proof";
inline constexpr std::string_view kNonceParam = "nonce";
inline constexpr std::size_t kNonceBytes = 32;

// kNonceBytes random bytes as lowercase hex.
Result<std::string> new_nonce();
// Exactly 2 * kNonceBytes lowercase hex digits.
bool valid_nonce(std::string_view nonce);
// Lowercase hex of HMAC-SHA256 keyed with the token over a fixed label and
// the nonce; the label keeps the answer from serving any other purpose.
std::string prove(std::string_view token, std::string_view nonce);
// Whether proof is prove(token, nonce), compared in constant time.
bool check(std::string_view token, std::string_view nonce, std::string_view proof);

}  // namespace morvalix::linkproof
