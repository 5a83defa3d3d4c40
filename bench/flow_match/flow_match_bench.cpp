// What relation selectors cost beside a plain one: Find of {text, below,
// near} on a screen of 5,000 elements against Find of {text} alone on the
// same screen, taken in turns in the same run. The relation search collects
// each relation's anchors once per Find, so it stays within 3 times the
// plain search (ratio = relation time / plain time <= 3).
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "server/internal/flows/match/match.h"

namespace {

namespace match = morvalix::flows::match;
namespace flowfile = morvalix::flows::flowfile;
using Clock = std::chrono::steady_clock;

constexpr int kCards = 1000;  // five elements each
constexpr int kTurns = 1000;
constexpr double kMostRatio = 3;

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

flowfile::Selector text(std::string t) {
  flowfile::Selector s;
  s.text = std::move(t);
  return s;
}

void BM_RelationsAgainstPlainText(benchmark::State& state) {
  const match::Node root = screen();
  const flowfile::Selector plain = text("Details");
  flowfile::Selector related = text("Buy");
  related.below = std::make_shared<const flowfile::Selector>(text("Item 500"));
  related.near = std::make_shared<const flowfile::Selector>(text("$700"));

  Clock::duration plain_time{}, related_time{};
  bool wrong = false;
  for (auto _ : state) {
    for (int turn = 0; turn < kTurns; ++turn) {
      auto t0 = Clock::now();
      const match::Node* p = match::Find(root, plain);
      auto t1 = Clock::now();
      const match::Node* r = match::Find(root, related);
      auto t2 = Clock::now();
      benchmark::DoNotOptimize(p);
      benchmark::DoNotOptimize(r);
      wrong |= p == nullptr || r == nullptr || r->frame.y != 700 * 60.0 + 16;
      plain_time += t1 - t0;
      related_time += t2 - t1;
    }
  }
  const double plain_us = std::chrono::duration<double, std::micro>(plain_time).count() / kTurns;
  const double related_us = std::chrono::duration<double, std::micro>(related_time).count() / kTurns;
  state.counters["plain_us"] = plain_us;
  state.counters["related_us"] = related_us;
  state.counters["ratio"] = related_us / plain_us;
  state.counters["elements"] = kCards * 5 + 1;
  if (wrong) state.SkipWithError("Find missed the element it was timed on");
  if (related_us > kMostRatio * plain_us) state.SkipWithError("relations take more than 3 times a plain text Find");
}
BENCHMARK(BM_RelationsAgainstPlainText)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
