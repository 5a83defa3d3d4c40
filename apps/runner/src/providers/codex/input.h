// What a Codex thread is given: the turn's input items (the text with its
// text attachments inlined, images by path; PDF files are refused) and the
// thread's developer instructions. Reads attachment files; any thread.
#pragma once

#include <string>
#include <variant>

#include "common/contract/payloads.h"
#include "common/contract/run_start.h"
#include "common/json/json.h"

namespace morvalix::runner::providers::codex {

std::variant<json::Value, contract::Failure> items(const contract::RunStart& run);
// The run's system prompt, then the memory-label instruction when needed.
std::string developer_prompt(const contract::RunStart& run);

}  // namespace morvalix::runner::providers::codex
