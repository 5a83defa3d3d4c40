// What the run loop costs beside the search it polls with: a flow of 200
// see steps run on the fake driver over a screen of 2,001 elements, against
// two Find calls per step on the same screen alone (a see on a settled
// screen reads it twice), taken in turns in the same run. The run loop
// keeps at least half the steps per second of the bare searches
// (ratio = run steps/s / search steps/s >= 0.5).
//
// The fake driver answers every read with its one tree, as a driver whose
// screen has not changed may: a tree is never changed once read, so the
// loop knows an unchanged read without walking it. For comparison the same
// flow also runs on two trees alike in every field, read in turn, as a
// driver that builds a new tree per read gives them: each settled read then
// costs a walk of both trees on top (ratio_new_trees, not bounded here).
// Making a tree is the driver's cost, so both are built before the timing;
// the fake clock moves time on at each wait, so nothing sleeps.
#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/internal/flows/match/match.h"
#include "server/internal/flows/run/run.h"
#include "server/internal/flows/run/testing/testing.h"
#include "server/internal/flows/flowfile/format/format.h"

namespace {

namespace match = morvalix::flows::match;
namespace report = morvalix::flows::report;
namespace run = morvalix::flows::run;
namespace flowfile = morvalix::flows::flowfile;
using Clock = std::chrono::steady_clock;
using Tree = std::shared_ptr<const match::Node>;

constexpr int kCards = 400;  // five elements each, under the root
constexpr int kSteps = 200;
constexpr int kReadsPerStep = 2;
constexpr int kTurns = 10;
constexpr double kLeastRatio = 0.5;

match::Node element(std::string type, std::string text, match::Frame frame) {
  match::Node n;
  n.type = std::move(type);
  n.text = std::move(text);
  n.label = n.text;
  n.frame = frame;
  n.enabled = true;
  n.visible = true;
  n.children = std::vector<match::Node>{};
  return n;
}

// Built by appending: "Item " + std::to_string(i) draws a false -Wrestrict
// from g++ 12 in the release build.
std::string numbered(std::string_view prefix, int i) {
  std::string out(prefix);
  out += std::to_string(i);
  return out;
}

// A long product list: each card a group holding its title, price, a Buy
// button and a Details link, one card below the other.
match::Node screen() {
  match::Node root = element("RootWebArea", "", {0, 0, 1280, 800});
  root.children->reserve(kCards);
  for (int i = 0; i < kCards; ++i) {
    const double y = i * 60.0;
    match::Node card = element("group", "", {0, y, 1280, 56});
    card.id = numbered("card-", i);
    card.children->push_back(element("heading", numbered("Item ", i), {16, y + 4, 400, 20}));
    card.children->push_back(element("text", numbered("$", i), {16, y + 28, 80, 20}));
    card.children->push_back(element("button", "Buy", {1000, y + 16, 80, 24}));
    card.children->push_back(element("link", "Details", {1100, y + 16, 80, 24}));
    root.children->push_back(std::move(card));
  }
  return root;
}

// The card each step looks for, spread over the list.
int card_of(int step) { return (step * 7) % kCards; }

std::string flow_text() {
  std::string out = "version: 1\nname: Catalogue\napp:\n  web: http://127.0.0.1:8080/\nsteps:\n";
  for (int i = 0; i < kSteps; ++i) {
    out += "  - see: ";
    out += numbered("Item ", card_of(i));
    out += "\n";
  }
  return out;
}

// One run of the flow on a fake driver that reads trees(n) for its n-th
// read; false when a step did not pass on two reads.
bool run_flow(const flowfile::Parser& parser, const std::string& text, std::function<Tree(int)> trees,
              Clock::duration& took) {
  auto driver = std::make_shared<run::testing::FakeDriver>();
  driver->tree_at = [&](int read) -> morvalix::Result<Tree> { return trees(read); };
  run::Config config;
  config.parser = &parser;
  config.driver = driver;
  config.clock = std::make_shared<run::testing::FakeClock>();
  const run::Runner runner = run::New(std::move(config));
  run::Request request;
  request.fs = std::make_shared<run::testing::MemoryFS>(
      std::map<std::string, std::string, std::less<>>{{"catalogue.yaml", text}});
  request.file = "catalogue.yaml";
  request.platform = "web";

  const auto t0 = Clock::now();
  const report::Flow got = runner.Run({}, request);
  took += Clock::now() - t0;
  return got.status == "passed" && got.steps && got.steps->size() == kSteps &&
         driver->CallsOf("tree").size() == static_cast<std::size_t>(kSteps * kReadsPerStep);
}

void BM_SeeStepsAgainstTheirSearches(benchmark::State& state) {
  auto parser = flowfile::NewParser(flowfile::format::Schema());
  if (!parser) {
    state.SkipWithError("no parser");
    return;
  }
  const Tree tree = std::make_shared<const match::Node>(screen());
  const Tree alike = std::make_shared<const match::Node>(tree->Clone());
  const std::string text = flow_text();
  std::vector<flowfile::Selector> selectors(kSteps);
  for (int i = 0; i < kSteps; ++i) selectors[i].text = numbered("Item ", card_of(i));

  Clock::duration run_time{}, find_time{}, new_trees_time{};
  bool wrong = false;
  for (auto _ : state) {
    for (int turn = 0; turn < kTurns; ++turn) {
      wrong |= !run_flow(*parser, text, [&](int) { return tree; }, run_time);
      const auto t0 = Clock::now();
      for (const auto& selector : selectors) {
        for (int r = 0; r < kReadsPerStep; ++r) {
          const match::Node* n = match::Find(*tree, selector);
          benchmark::DoNotOptimize(n);
          wrong |= n == nullptr;
        }
      }
      find_time += Clock::now() - t0;
      wrong |= !run_flow(*parser, text, [&](int read) { return read % 2 == 0 ? tree : alike; }, new_trees_time);
    }
  }
  const auto per_s = [](Clock::duration d) { return kSteps * kTurns / std::chrono::duration<double>(d).count(); };
  const double run_steps_per_s = per_s(run_time);
  const double find_steps_per_s = per_s(find_time);
  state.counters["run_steps_per_s"] = run_steps_per_s;
  state.counters["find_steps_per_s"] = find_steps_per_s;
  state.counters["ratio"] = run_steps_per_s / find_steps_per_s;
  state.counters["ratio_new_trees"] = per_s(new_trees_time) / find_steps_per_s;
  state.counters["elements"] = kCards * 5 + 1;
  if (wrong) state.SkipWithError("the run did not pass every step on two reads");
  if (run_steps_per_s < kLeastRatio * find_steps_per_s) {
    state.SkipWithError("the run loop keeps less than half the steps per second of its searches");
  }
}
BENCHMARK(BM_SeeStepsAgainstTheirSearches)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
