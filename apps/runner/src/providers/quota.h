// Quota shared by the adapters: one window of a tool's rate-limit record, and
// the list of the adapters' background quota watchers, which the run table
// starts with a registry and stops when it replaces the registry or shuts
// down. Watchers is used from the run table's task only.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "apps/runner/src/providers/adapter.h"
#include "common/contract/payloads.h"
#include "common/json/json.h"

namespace morvalix::runner::providers::quota {

// None unless used is a number in [0, 1]; "resetsAt" (whole seconds) and
// "windowDurationMins" are read from record.
std::optional<contract::QuotaWindow> window(std::string id, std::optional<double> used, const json::Value& record);

class Watchers {
 public:
  Watchers() = default;
  // Asks every adapter, in order, for its watcher with a copy of emitter.
  Watchers(const std::vector<std::shared_ptr<const ProviderAdapter>>& adapters, const boost::asio::any_io_executor& ex,
           const runs::Emitter& emitter);
  Watchers(Watchers&&) = default;
  Watchers& operator=(Watchers&& o) noexcept {
    stop();
    handles_ = std::move(o.handles_);
    return *this;
  }
  ~Watchers() { stop(); }
  // Ends every watcher without waiting for it.
  void stop();
  std::size_t size() const { return handles_.size(); }

 private:
  std::vector<RunHandle> handles_;
};

}  // namespace morvalix::runner::providers::quota
