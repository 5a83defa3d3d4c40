// The helper's named error codes. A code's raw value is its message on the
// wire; its number comes from one constant table, kept in case order.
// invalidParams sits among the helper's own codes but carries JSON-RPC's
// standard -32602, so the two after it are -32009 and -32010.
#pragma once

#include <array>
#include <optional>
#include <string_view>
#include <utility>

namespace morvalix::tessdrive::core {

enum class HelperCode {
  deviceNotFound,
  deviceNotBooted,
  notAttached,
  unsupportedText,
  notReady,
  xcodeMissing,
  frameworksMissing,
  hidUnavailable,
  surfaceUnavailable,
  invalidParams,
  operationFailed,
  helperBusy,
};

// Every case, in declaration order.
inline constexpr std::array<HelperCode, 12> kAllHelperCodes = {
    HelperCode::deviceNotFound,  HelperCode::deviceNotBooted,   HelperCode::notAttached,
    HelperCode::unsupportedText, HelperCode::notReady,          HelperCode::xcodeMissing,
    HelperCode::frameworksMissing, HelperCode::hidUnavailable,  HelperCode::surfaceUnavailable,
    HelperCode::invalidParams,   HelperCode::operationFailed,   HelperCode::helperBusy,
};

inline constexpr std::array<std::pair<HelperCode, int>, 12> kHelperCodeNumbers = {{
    {HelperCode::deviceNotFound, -32000},
    {HelperCode::deviceNotBooted, -32001},
    {HelperCode::notAttached, -32002},
    {HelperCode::unsupportedText, -32003},
    {HelperCode::notReady, -32004},
    {HelperCode::xcodeMissing, -32005},
    {HelperCode::frameworksMissing, -32006},
    {HelperCode::hidUnavailable, -32007},
    {HelperCode::surfaceUnavailable, -32008},
    {HelperCode::invalidParams, -32602},
    {HelperCode::operationFailed, -32009},
    {HelperCode::helperBusy, -32010},
}};

// The message text ("device_not_found").
std::string_view raw_value(HelperCode code);
int number(HelperCode code);
// The code whose message is `raw`; nothing for any other text.
std::optional<HelperCode> helper_code(std::string_view raw);

}  // namespace morvalix::tessdrive::core
