// Save intent: whether a user's message explicitly asks to remember
// something, in English or Turkish. The two patterns are compiled once at
// start and read-only afterwards; Requested may run on any thread.
#pragma once

#include <string_view>

namespace morvalix::memory::saveintent {

// True when the lower-cased, folded text asks to save to memory and does not
// refuse a save or merely ask whether something is remembered.
bool Requested(std::string_view text);

}  // namespace morvalix::memory::saveintent
