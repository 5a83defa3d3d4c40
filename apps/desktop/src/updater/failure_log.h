// The update failure log "updater.log" in the instance's "logs" folder: one
// line per failed download, install or move, "<time> <kind>: <text>\n", the
// time in UTC with "+00:00". The file only grows; nothing reads it back.
// record() never fails towards its caller and takes no lock: each line is
// one append, so lines of concurrent callers stay whole. Any thread.
#pragma once

#include <string>
#include <string_view>

#include "common/time/time.h"

namespace morvalix::desktop::updater::failure_log {

inline constexpr std::string_view kFileName = "updater.log";

// One record's line: "<time> <kind>: <failure>\n", the failure as given.
std::string line(timefmt::Time at, std::string_view kind, std::string_view failure);

// The instance is resolved afresh at every record; when it cannot be,
// nothing is touched. The folder is made 0700 and the file 0600 when missing.
void record(std::string_view kind, std::string_view failure);

}  // namespace morvalix::desktop::updater::failure_log
