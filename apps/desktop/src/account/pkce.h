// The PKCE code verifier, the OAuth state value and the S256 code
// challenge of a browser sign-in (RFC 7636). Any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "common/error/error.h"

namespace morvalix::desktop::account::pkce {

inline constexpr std::string_view kMethod = "S256";

// base64url without padding (RFC 4648, section 5).
std::string base64url(std::span<const unsigned char> bytes);
// 32 bytes of the system's entropy, as 43 base64url characters;
// "account_random_failed" when the system has none to give.
Result<std::string> secret();
// The base64url of the SHA-256 of the verifier's characters.
std::string challenge(std::string_view verifier);

}  // namespace morvalix::desktop::account::pkce
