// What the composition root gives the tab service: the event envelope of a
// browser change and the saver of an agent's screenshots. Plain functions and
// a stateless saver; called from the tab service's callers, concurrently.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context/context.h"
#include "common/contract/envelope.h"
#include "common/time/time.h"
#include "server/internal/attachments/attachments.h"
#include "server/internal/browser/browser.h"

namespace morvalix::server {

inline constexpr std::string_view kBrowserShotName = "browser-screenshot.jpg";
inline constexpr std::string_view kBrowserShotMime = "image/jpeg";

// The envelope of a browser event: ids only for an action, and its run and
// thread only when the action is not ephemeral.
contract::Envelope browserEnvelope(std::string_view type, const browser::Payload& p, const std::string& id,
                                   timefmt::Time now);

// Uploads the picture to the actor's owner thread and marks it sent with the
// actor's run; the reference comes back even when only the marking failed.
struct BrowserSaver {
  std::function<Result<attachments::AttachmentRef>(const Context&, const attachments::Upload&)> upload;
  std::function<Result<void>(const Context&, const std::vector<std::string>&, const std::string&)> mark_sent;

  browser::Saved operator()(const Context& ctx, const browser::model::Actor& actor, const std::string& jpeg) const;
};

}  // namespace morvalix::server
