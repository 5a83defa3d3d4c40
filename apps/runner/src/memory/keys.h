// Search keys and subjects in a capture question: the key instructions that
// every capture prompt carries, the section that asks for keys of records
// sent without them, and the key items taken from the answer (checked by the
// contract's rules, only for records that were sent, at most 50). Pure
// functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/contract/memory.h"

namespace morvalix::runner::memory::keys {

// How keys and a subject are written; ends in a line feed.
std::string_view instructions();

// The key-records section; empty without key records.
std::string prompt(const std::vector<contract::MemoryKeyRecord>& records);

// The accepted key items of an answer; empty when no key reply is in it.
std::vector<contract::MemoryKeyItem> items(std::string_view answer,
                                           const std::vector<contract::MemoryKeyRecord>& records);

}  // namespace morvalix::runner::memory::keys
