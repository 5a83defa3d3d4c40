// What the runner learns of an ACP agent before offering it: a short-lived
// agent process in a scratch folder of its own is initialised and asked for
// a session, whose configuration gives the models. Bounded by 15 s; the
// agent's process group is killed and the folder removed however it ends.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "apps/runner/src/providers/acp/catalog.h"
#include "apps/runner/src/providers/acp/agents.h"
#include "common/contract/provider.h"

namespace morvalix::runner::providers::acp {

inline constexpr auto kProbeLimit = std::chrono::seconds(15);
inline constexpr std::string_view kProbePrefix = "halvorek-acp-probe-";

struct Probe {
  std::vector<contract::ModelInfo> models;
  std::optional<std::string> method;  // never filled: ACP agents report no sign-in method
  bool logged_in = false;
  Agent agent;
  // The step that did not answer within the limit ("initialize", "session_new").
  std::optional<std::string> timed_out;
};

boost::asio::awaitable<Probe> probe(const Spec& spec, std::string program,
                                    std::chrono::steady_clock::duration limit = kProbeLimit);

struct Located {
  const Spec* spec;
  std::string path;
  Probe probe;
};
// Every row of the table located and probed at once, in table order; rows
// whose binary is missing are logged and left out. Blocking.
std::vector<Located> acp_probes();

}  // namespace morvalix::runner::providers::acp
