// Errors of the staff service. Callers test them through the error chain, so
// a wrapped or joined error still matches; the reply mapping of the HTTP API
// reads them here without linking the service.
#pragma once

#include <string>
#include <string_view>

#include "common/error/error.h"

namespace morvalix::staff {

// Any broken input rule: "staff_invalid: <reason>" (see invalid).
inline constexpr Sentinel ErrInvalid{"staff_invalid"};
// The routine already runs, or the run registry has no room.
inline constexpr Sentinel ErrBusy{"staff_busy"};
// An API template's secret cannot be read from the keychain.
inline constexpr Sentinel ErrSecretUnavailable{"staff_secret_unavailable"};
// Messages with a model or effort the provider does not offer.
inline constexpr Sentinel ErrModelInvalid{"model_invalid"};
inline constexpr Sentinel ErrEffortInvalid{"effort_invalid"};

// Answers to an agent's tool call: a code, then what to do about it.
inline constexpr Sentinel errNoTemplate{
    "api_template_unknown: you may only call the API templates listed in your instructions"};
inline constexpr Sentinel errNotStaff{"staff_tools_unavailable: only Staff runs have this tool"};

// ErrInvalid with a reason: "staff_invalid: <reason>".
inline Error invalid(std::string_view reason) {
  return Error(ErrInvalid).with_message(std::string(ErrInvalid.text) + ": " + std::string(reason));
}

// ErrInvalid over another error, keeping both sentinels: "staff_invalid: <cause>".
inline Error invalid(const Error& cause) { return cause.wrap(ErrInvalid.text).also(ErrInvalid); }

}  // namespace morvalix::staff
