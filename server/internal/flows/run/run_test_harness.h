// What the run loop's tests share: the parser, a fake driver and clock, and
// a flow file written from its steps.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "server/internal/flows/report/report.h"
#include "server/internal/flows/run/run.h"
#include "server/internal/flows/run/testing/testing.h"
#include "server/internal/flows/flowfile/format/format.h"

namespace morvalix::flows::run {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::FakeDriver;
using Files = std::map<std::string, std::string, std::less<>>;

const flowfile::Parser& parser() {
  static const auto made = flowfile::NewParser(flowfile::format::Schema());
  return *made;
}

// A flow of the given steps (a YAML list, each item indented by two) with
// an app for the web; extra goes between app and steps.
std::string flow_yaml(std::string_view steps, std::string_view extra = "") {
  return fmt::format("version: 1\nname: Test\napp:\n  web: http://127.0.0.1:8080/\n{}steps:\n{}", extra, steps);
}

struct Harness {
  std::shared_ptr<FakeDriver> driver = std::make_shared<FakeDriver>();
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  bool no_driver = false;
  std::vector<report::Flow> progress;
  // Answers each progress call; absent: every call succeeds.
  std::function<Result<void>(const report::Flow&)> on_progress;

  report::Flow run(Files files, Request req = {}, morvalix::Context ctx = {}) {
    if (req.file.empty()) req.file = "main.yaml";
    if (req.platform.empty()) req.platform = "web";
    req.fs = std::make_shared<testing::MemoryFS>(std::move(files));
    Config config;
    config.parser = &parser();
    if (!no_driver) config.driver = driver;
    config.clock = clock;
    config.progress = [this](const report::Flow& f) -> Result<void> {
      progress.push_back(f);
      if (on_progress) return on_progress(f);
      return {};
    };
    return New(std::move(config)).Run(ctx, req);
  }

  report::Flow run_steps(std::string_view steps, Request req = {}, std::string_view extra = "") {
    return run(Files{{"main.yaml", flow_yaml(steps, extra)}}, std::move(req));
  }
};

const report::Step& step_at(const report::Flow& f, std::size_t i) {
  static const report::Step none;
  if (!f.steps || i >= f.steps->size()) {
    ADD_FAILURE() << "no step " << i << " in " << report::encode(f);
    return none;
  }
  return (*f.steps)[i];
}

std::string input_of(const report::Step& s) { return s.input ? json::encode(*s.input) : "absent"; }

}  // namespace
}  // namespace morvalix::flows::run
