// The one interface through which the runner drives a coding agent. An
// adapter is immutable after construction and shared (by reference count)
// between the registry, runs in progress and quota watchers, so every
// operation may be called from any thread.
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "apps/runner/src/runs/emitter.h"
#include "apps/runner/src/runs/handle.h"
#include "common/contract/provider.h"
#include "common/contract/run_start.h"

namespace morvalix::runner::providers {

using runs::Control;
using runs::RunHandle;

class ProviderAdapter {
 public:
  virtual ~ProviderAdapter() = default;
  virtual std::string_view id() const = 0;
  virtual contract::Capabilities capabilities() const = 0;
  // As learned at detection; no I/O.
  virtual std::vector<contract::ModelInfo> models() const = 0;
  virtual contract::AuthInfo auth() const = 0;
  // Starts a quota-reporting task, or drops the emitter and returns none.
  virtual std::optional<RunHandle> watch_quota(const boost::asio::any_io_executor& ex, runs::Emitter emitter) const = 0;
  // Returns at once; the run's work happens in a task of its own on ex.
  virtual RunHandle start(const boost::asio::any_io_executor& ex, std::shared_ptr<const contract::RunStart> command,
                          runs::Emitter emitter) const = 0;
};

}  // namespace morvalix::runner::providers
