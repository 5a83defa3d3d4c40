// The desktop's App for the updater's install tests: the relaunch and the
// exit are recorded instead of ending the test, and quitting is deferred as
// the updater asks.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "apps/desktop/src/lifecycle/commands/commands.h"
#include "apps/desktop/src/updater/install.h"

namespace morvalix::desktop::updater::test {

struct RecordingApp : lifecycle::commands::App {
  void exit(int status) override {
    std::lock_guard lock(mu);
    exits.push_back(status);
  }
  Result<void> relaunch(const std::filesystem::path& program, const std::vector<std::string>& arguments) override {
    std::lock_guard lock(mu);
    relaunches.push_back({program.string()});
    relaunches.back().insert(relaunches.back().end(), arguments.begin(), arguments.end());
    return {};
  }
  bool defer_quit() override {
    auto held = updater.lock();
    return held && install::defer_quit(*held);
  }
  std::vector<int> exits_now() {
    std::lock_guard lock(mu);
    return exits;
  }
  std::weak_ptr<Updater> updater;
  std::mutex mu;
  std::vector<int> exits;
  std::vector<std::vector<std::string>> relaunches;
};

}  // namespace morvalix::desktop::updater::test
