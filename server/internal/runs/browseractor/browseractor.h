// The browser identity of a run scope as the browser automation service
// records it: the tab owner's JSON form. The actor itself is made by
// runs::Scope::BrowserActor; this package only writes it. Plain functions.
#pragma once

#include "common/json/json.h"
#include "server/internal/runs/service.h"

namespace morvalix::runs::browseractor {

// {"kind", "thread_id", "plan_id", "task_id", "worker_id", "run_id", "label"};
// every member but "kind" is left out when empty.
void write_json(json::Writer& w, const BrowserOwner& o);
std::string encode_owner(const BrowserOwner& o);

}  // namespace morvalix::runs::browseractor
