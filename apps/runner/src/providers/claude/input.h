// The first user turn of a Claude run as one stream-JSON input line: the
// message text with the run's text files inlined, and images and PDF files as
// base64 blocks. Reads the attachment files; any thread.
#pragma once

#include <cstdint>
#include <variant>

#include "common/contract/payloads.h"
#include "common/contract/run_start.h"
#include "common/json/json.h"

namespace morvalix::runner::providers::claude {

inline constexpr std::uint64_t kTextAttachmentBytes = 1 << 20;
inline constexpr std::uint64_t kBinaryAttachmentBytes = 32 << 20;

std::variant<json::Ordered, contract::Failure> user_message(const contract::RunStart& run);

}  // namespace morvalix::runner::providers::claude
