// Run tokens: 32 random bytes as unpadded URL-safe base64 (43 characters),
// known to the registry only by their SHA-256 digest.
#pragma once

#include <string>
#include <string_view>

#include "common/error/error.h"

namespace morvalix::runs {

inline constexpr std::size_t kTokenBytes = 32;
inline constexpr std::size_t kTokenChars = 43;

Result<std::string> NewToken();
// 64 lowercase hexadecimal digits.
std::string TokenDigest(std::string_view token);

}  // namespace morvalix::runs
