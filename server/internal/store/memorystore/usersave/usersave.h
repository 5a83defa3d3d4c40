// The check of a memory an agent saves on the user's word, made inside the
// save's own write before the record is built: the quote must be something
// the user wrote in the thread, the thread may save only so often, the text
// must rest on the quote, and only plain kinds are saved this way. The
// errors' texts are the codes the agent tool reports. Reads only, through
// the caller's transaction.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "common/context/context.h"
#include "common/error/error.h"
#include "server/internal/store/db/db.h"

namespace morvalix::store::memorystore::usersave {

inline constexpr Sentinel ErrQuoteNotFromUser{"memory_quote_not_from_user"};
inline constexpr Sentinel ErrRateLimit{"memory_rate_limit"};
inline constexpr Sentinel ErrNotGrounded{"memory_text_not_grounded"};
inline constexpr Sentinel ErrInvalidKind{"invalid_request"};

// Saves per thread within kRateWindow.
inline constexpr int kMaxSaves = 20;
inline constexpr auto kRateWindow = std::chrono::hours(1);

// What an agent saves on the user's word.
struct UserMemory {
  std::string Kind;
  std::vector<std::string> Keys;
  std::string Subject;
  std::string Text;
  std::string Quote;
};

// The first failing rule of: evidence, rate, grounding, kind.
Result<void> Validate(const Context& ctx, db::Tx& tx, const std::string& thread_id, const UserMemory& m);

}  // namespace morvalix::store::memorystore::usersave
