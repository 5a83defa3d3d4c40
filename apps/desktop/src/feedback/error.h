// The one error answer of every feedback operation: an upper-case code and,
// with "RATE_LIMITED" only, the seconds after which the user may try again.
// The user interface receives it as {"code", "retry_after"} and chooses its
// own words for each code. Plain values; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/error/error.h"

namespace morvalix::desktop::feedback {

inline constexpr std::string_view kInvalidFeedback = "INVALID_FEEDBACK";
inline constexpr std::string_view kInvalidScreenshot = "INVALID_SCREENSHOT";
inline constexpr std::string_view kBodyTooLarge = "BODY_TOO_LARGE";
inline constexpr std::string_view kInvalidBody = "INVALID_BODY";
inline constexpr std::string_view kInvalidOrigin = "INVALID_ORIGIN";
inline constexpr std::string_view kInvalidContentType = "INVALID_CONTENT_TYPE";
inline constexpr std::string_view kUnauthorized = "UNAUTHORIZED";
inline constexpr std::string_view kRateLimited = "RATE_LIMITED";
inline constexpr std::string_view kDisabled = "FEEDBACK_DISABLED";
inline constexpr std::string_view kStorage = "FEEDBACK_STORAGE";
inline constexpr std::string_view kNetwork = "FEEDBACK_NETWORK";
inline constexpr std::string_view kOutboxFull = "FEEDBACK_OUTBOX_FULL";
inline constexpr std::string_view kBusy = "FEEDBACK_BUSY";
inline constexpr std::string_view kOperationFailed = "OPERATION_FAILED";

struct Failure {
  std::string code;
  std::optional<std::uint64_t> retry_after;

  // The record as the page receives it, both keys always present:
  // {"code":"FEEDBACK_OUTBOX_FULL","retry_after":null}.
  std::string json() const;

  // The feedback code of an account error code: the service unavailable to
  // this installation, the session store failing and the service out of
  // reach keep their meaning; every other account failure means the user
  // must sign in again.
  static Failure account(std::string_view code);
  // The same for an account error value, by the sentinel it carries.
  static Failure account(const Error& e);

  bool operator==(const Failure&) const = default;
};

template <class T = void>
using Answer = std::expected<T, Failure>;

inline std::unexpected<Failure> refuse(std::string_view code, std::optional<std::uint64_t> retry_after = std::nullopt) {
  return std::unexpected<Failure>(Failure{std::string(code), retry_after});
}

}  // namespace morvalix::desktop::feedback
