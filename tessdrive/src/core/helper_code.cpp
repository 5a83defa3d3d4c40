#include "tessdrive/src/core/helper_code.h"

namespace morvalix::tessdrive::core {

namespace {

constexpr std::array<std::string_view, 12> kRawValues = {
    "device_not_found", "device_not_booted", "not_attached",       "unsupported_text",
    "not_ready",        "xcode_missing",     "frameworks_missing", "hid_unavailable",
    "surface_unavailable", "invalid_params", "operation_failed",   "helper_busy",
};

}  // namespace

std::string_view raw_value(HelperCode code) { return kRawValues[static_cast<std::size_t>(code)]; }

int number(HelperCode code) {
  for (const auto& [c, n] : kHelperCodeNumbers) {
    if (c == code) return n;
  }
  return 0;  // unreachable: the table holds every case
}

std::optional<HelperCode> helper_code(std::string_view raw) {
  for (HelperCode c : kAllHelperCodes) {
    if (raw_value(c) == raw) return c;
  }
  return std::nullopt;
}

}  // namespace morvalix::tessdrive::core
