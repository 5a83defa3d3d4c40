// The feedback report, version 1: the JSON Schema the desktop owns and
// checks every report against (validate.h), with the limits of its
// screenshot and of the whole report. The report itself stays a JSON value
// from the page to the wire; nothing here types it.
#pragma once

#include <cstddef>
#include <string_view>

namespace morvalix::desktop::feedback {

// The decoded screenshot, 2 MiB at most, and its padded base64 text.
inline constexpr std::size_t kScreenshotLimit = 2097152;
inline constexpr std::size_t kScreenshotTextLimit = 2796204;
// The compact report, 3 MiB at most.
inline constexpr std::size_t kBodyLimit = 3145728;

// The schema's identifier: the vendor's web address (a build setting) and
// the contract's path. Nothing fetches it or refers to it.
std::string_view schema_id();

// The schema text (draft 2020-12), compiled with the e-mail format asserted.
std::string_view schema_text();

}  // namespace morvalix::desktop::feedback
