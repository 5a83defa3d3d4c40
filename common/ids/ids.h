// Random identifiers and bytes from the kernel's cryptographic source.
#pragma once

#include <span>
#include <string>

#include "common/error/error.h"

namespace morvalix::ids {

// Fills buf from getrandom(2).
Result<void> random_bytes(std::span<unsigned char> buf);

// 26 characters of "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567", each the low five bits
// of one random byte. Identifiers of new records.
std::string newID();

// 32 random bytes as 64 lowercase hex digits.
Result<std::string> random_hex(std::size_t bytes);

}  // namespace morvalix::ids
