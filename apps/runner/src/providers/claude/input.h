// The first user turn of a Claude run as one stream-JSON input line: the
// message text with the run's text files inlined, and images and PDF files as
// base64 blocks. Reads the attachment files; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "apps/runner/src/providers/attachments.h"
#include "common/contract/payloads.h"
#include "common/contract/run_start.h"
#include "common/json/json.h"

namespace morvalix::runner::providers::claude {

using attachments::kBinaryAttachmentBytes;
using attachments::kCitationInstruction;
using attachments::kContextHeader;
using attachments::kMemoryHeader;
using attachments::kMemoryToolGuidance;
using attachments::kSectionSeparator;
using attachments::kTextAttachmentBytes;
using attachments::turn_text;


std::variant<json::Ordered, contract::Failure> user_message(const contract::RunStart& run);

}  // namespace morvalix::runner::providers::claude
