// What the authorize address tells the service about this computer, from
// two file reads (no program is run, so signing in never waits on one): the
// name the system settings give the computer (PRETTY_HOSTNAME of
// machine-info, else the host name) and a key derived from the machine
// identifier, of which only a salted SHA-256 leaves the machine. Pure
// functions of the files; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "apps/desktop/src/account/provider.h"

namespace morvalix::desktop::account::device {

// The name when nothing of it is left to show.
inline constexpr std::string_view kFallbackName = "Linux";
inline constexpr std::size_t kNameLength = 80;

// Letters and numbers (Unicode Alphabetic, or of a Number category) and
// space . _ ' ’ ( ) - in order, the first 80 of them, after the name is
// trimmed; "Linux" when none is left or the text is not UTF-8.
std::string filter_name(std::string_view raw);

// The PRETTY_HOSTNAME of the machine-info file, unquoted; nothing when the
// file or the entry is missing or empty.
std::optional<std::string> pretty_hostname(const std::string& machine_info_text);

// The device name: the settings' machine-info file, else gethostname, filtered.
std::string name(const Settings& s);

// base64url without padding of SHA-256("<client id>:<instance>:<machine id>"),
// the machine id being the first line of the settings' machine-id file;
// nothing when that file is missing or blank.
std::optional<std::string> key(const Settings& s, std::string_view instance);

}  // namespace morvalix::desktop::account::device
