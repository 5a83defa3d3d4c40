// The check every feedback report passes when it comes from the page, is
// queued, is read back from the outbox and is sent. Without side effects;
// any thread.
#pragma once

#include <string>

#include "apps/desktop/src/feedback/error.h"
#include "common/json/json.h"

namespace morvalix::desktop::feedback {

// The report with its description trimmed of Unicode white space, or the
// first failing step's code, in this order: "INVALID_SCREENSHOT" when a
// "screenshot" member is there at all (null included) and its "base64" is
// not strict padded base64 of 1 to 2 MiB; "INVALID_FEEDBACK" when the
// schema refuses the report; "BODY_TOO_LARGE" when its compact form is over
// 3 MiB. No failure carries a retry_after.
Answer<json::Ordered> validate(json::Ordered report);

// The compact JSON of a report, as its size is judged.
std::string compact(const json::Ordered& report);

// The last step of validate alone: "BODY_TOO_LARGE" when the compact form
// of the value is over 3 MiB.
Answer<void> check_size(const json::Ordered& report);

}  // namespace morvalix::desktop::feedback
