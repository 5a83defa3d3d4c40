// The terminal-session routes the desktop calls when it starts or closes a
// coding-agent CLI in one of its terminals; both sit behind the API guard.
//   POST   /v1/terminal-sessions               body {"project_id","cli","terminal_id"};
//                                              201 {"mcp_url","token","session_id"[,"browser"]}
//   DELETE /v1/terminal-sessions/{session_id}  204, also for a session already gone
// Refusals are {"code"}: 400 "terminal_session_invalid" (bad request members;
// a body that is not JSON is 400 "invalid_request"), 404 "project_not_found"
// (unknown, drafts or folderless project), 409 "terminal_session_limit" (64
// live sessions) and 409 "terminal_session_missing" (the server is stopping);
// store failures as every route answers them. No state here; handlers run
// on the HTTP core's handler threads.
#pragma once

#include "server/internal/httpapi/http/http.h"
#include "server/internal/terminals/terminals.h"

namespace morvalix::httpapi::terminalapi {

// The service must outlive the mux.
void Routes(http::Mux& mux, terminals::Service& sessions);

}  // namespace morvalix::httpapi::terminalapi
