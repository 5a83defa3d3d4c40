// The terminal leases held on the desktop's own server: a terminal for an
// agent CLI opens a terminal session there (POST /v1/terminal-sessions with
// the connection file's token) and deletes it when it ends
// (DELETE /v1/terminal-sessions/{session_id}). One mutex guards the table of
// terminal ids to session ids; requests run outside it. Any thread except
// the window's (each request blocks for up to 2 s).
#pragma once

#include <map>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "apps/desktop/src/terminal/registry.h"

namespace morvalix::desktop::terminal::server {

class ServerLeases : public Leases {
 public:
  Result<agents::Grant> open(const LeaseRequest& request) override;
  Result<void> revoke(const std::string& terminal_id) override;

 private:
  std::mutex mu_;
  std::map<std::string, std::string> sessions_;
};

// The grant in the server's access answer, with the hook route of the
// server at addr ("host:port").
Result<agents::Grant> decode_access(const nlohmann::json& answer, const std::string& addr);

}  // namespace morvalix::desktop::terminal::server
