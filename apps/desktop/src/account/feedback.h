// Feedback sent as the signed-in user: the account's part of delivering a
// report. The session is the cache's, renewed once when the service refuses
// its access token; a second refusal signs the user out. The cache's lock is
// held through every request of one report, so no sign-in, status or
// sign-out changes the session under it. Any thread but the main one: it
// waits on the network.
#pragma once

#include <string>
#include <string_view>

#include "apps/desktop/src/account/lifecycle.h"
#include "apps/desktop/src/feedback/error.h"
#include "common/json/json.h"

namespace morvalix::desktop::account {

// The cached entry of the user signed in on this device: "UNAUTHORIZED"
// when there is none or its device identifier is empty or another.
feedback::Answer<Cached*> matching(CacheGuard& locked, std::string_view device_id);

// The service's identifier for the report, or the feedback failure. The
// caller already holds the feedback lock, which comes before the cache's.
feedback::Answer<std::string> send(const Vault& v, Cache& cache, const AccountProvider& p, std::string_view device_id,
                                   const json::Ordered& report);

}  // namespace morvalix::desktop::account
