// What reading a flow costs beside reading its YAML: Parse of a 1 MiB flow
// (about 9,000 steps of every command, with nested selectors, variables and
// modifiers) against libyaml's bare event pass over the same bytes, taken in
// turns. Parse stays within 5 times the bare pass (ratio = Parse time / event
// pass time <= 5).
#include <benchmark/benchmark.h>

#include <yaml.h>

#include <chrono>
#include <string>

#include "server/internal/flows/flowfile/format/format.h"
#include "server/internal/flows/flowfile/flowfile.h"

namespace {

namespace flowfile = morvalix::flows::flowfile;
using Clock = std::chrono::steady_clock;

// 2 to the 20th, 1,048,576 bytes. The benchmark below expects at least 8,000 steps from a text
// this long, so a smaller size needs a lower floor there.
constexpr std::size_t kFlowBytes = 1u << 20;
constexpr int kTurns = 10;
constexpr double kMostRatio = 5;

std::string big_flow() {
  // Each entry is one whole list item, indented by two spaces and ended by a newline, so entries
  // can follow each other in any order and stay valid YAML. The commas matter: without one, two
  // neighbouring literals would join into a single entry.
  const char* steps[] = {
      "  - label: The greeting names ${USER} once the sign-in has finished\n"
      "    see: Welcome back, ${USER}\n",
      "  - label: Sign in from the form on the start page\n"
      "    tap: {text: Sign in, below: {id: login-form}, index: 0}\n",
      "  - label: Enter the e-mail address of the test account\n"
      "    type: {into: {id: email}, text: 'user${N}@example.com', secret: false}\n",
      "  - {wait_for: {label: Search results, type: region}, timeout: 2.5, optional: true, label: the results region shows}\n",
      "  - label: Hold the first card to open its menu\n"
      "    long_press: {point: {x: 120.5, y: 480}}\n",
      "  - {not_see: {text: 'Error.*', regex: true}, platform: [web, ios], label: 'no error on ${PAGE}'}\n",
      "  - label: Scroll the list up by most of a screen\n"
      "    swipe: {from: {x: 10, y: 600}, to: {x: 10, y: 100}}\n",
      "  - label: Open the page of the item directly by its address\n"
      "    open_url: http://localhost:3000/items/${N}?view=full\n",
      "  - label: Sign out through the shared flow and come back home\n"
      "    run: {file: common/logout.yaml, env: {RETURN: home, USER: '${USER}'}}\n",
      "  - label: Keep a picture of the list for the report\n"
      "    screenshot: after step ${N} on ${PAGE}\n",
      "  - label: Ask whether the new item leads the list\n"
      "    check: Does the list show the new item at the top?\n",
      "  - {button: back, platform: android, label: Go back to the previous screen}\n",
      "  - label: Start again from a clean state without cookies\n"
      "    launch: {clear_state: true}\n",
  };
  // env defines the four names that the steps and the flow's name refer to: USER, N, PAGE and
  // SUITE. steps: has to come last, because the items are appended straight after it.
  std::string out =
      "version: 1\n"
      "name: Large regression ${SUITE}\n"
      "app:\n"
      "  web: http://localhost:3000\n"
      "  ios: com.example.app\n"
      "tags: [regression, nightly, large]\n"
      "env:\n"
      "  USER: ann\n"
      "  N: '1'\n"
      "  PAGE: home\n"
      "  SUITE: nightly\n"
      "timeout: 10\n"
      "steps:\n";
  // The size is tested before each append, so the text ends on a whole step once it has reached
  // 1,048,448 bytes. The index wraps after the 13 entries: i = 13 appends the first one again.
  for (std::size_t i = 0; out.size() < kFlowBytes - 128; ++i) out += steps[i % std::size(steps)];
  return out;
}

// libyaml alone: every event of the text, and nothing made of them.
bool event_pass(const std::string& text, std::size_t& events) {
  yaml_parser_t parser;
  if (!yaml_parser_initialize(&parser)) return false;
  // The parser keeps a pointer to these bytes and makes no copy, so text must stay alive and
  // unchanged until yaml_parser_delete.
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  bool ok = true;
  for (bool done = false; !done;) {
    yaml_event_t ev;
    // A syntax error leaves through break, not return, so that the parser is still deleted below.
    if (!yaml_parser_parse(&parser, &ev)) {
      ok = false;
      break;
    }
    // The type is read before yaml_event_delete, which wipes the event; the other way round the
    // end would not be seen.
    done = ev.type == YAML_STREAM_END_EVENT;
    ++events;
    yaml_event_delete(&ev);
  }
  yaml_parser_delete(&parser);
  return ok;
}

void BM_ParseAgainstEventPass(benchmark::State& state) {
  auto parser = flowfile::NewParser(flowfile::format::Schema());
  if (!parser) {
    state.SkipWithError("build the parser");
    return;
  }
  const std::string text = big_flow();
  Clock::duration events_time{}, parse_time{};
  bool failed = false;
  std::size_t steps = 0, events = 0;
  for (auto _ : state) {
    for (int turn = 0; turn < kTurns; ++turn) {
      auto t0 = Clock::now();
      failed |= !event_pass(text, events);
      auto t1 = Clock::now();
      // t1 closes one measurement and opens the other. The flow lives until the end of the turn,
      // so freeing it falls after t2 and is not timed.
      auto flow = parser->Parse("large.yaml", text);
      auto t2 = Clock::now();
      failed |= !flow;
      if (flow) steps = flow->steps.size();
      events_time += t1 - t0;
      parse_time += t2 - t1;
    }
  }
  // The sums cover one iteration of kTurns turns, hence Iterations(1) below: 400 ms summed over 10
  // turns gives 40 ms.
  const double events_ms = std::chrono::duration<double, std::milli>(events_time).count() / kTurns;
  const double parse_ms = std::chrono::duration<double, std::milli>(parse_time).count() / kTurns;
  state.counters["events_ms"] = events_ms;
  state.counters["parse_ms"] = parse_ms;
  state.counters["ratio"] = parse_ms / events_ms;
  state.counters["flow_bytes"] = static_cast<double>(text.size());
  state.counters["steps"] = static_cast<double>(steps);
  // failed gathers trouble from all turns, while steps holds the count of the last flow that
  // parsed.
  if (failed || steps < 8000) state.SkipWithError("the event pass or Parse failed, or steps went missing");
  if (parse_ms > kMostRatio * events_ms) state.SkipWithError("Parse takes more than 5 times the event pass");
}
BENCHMARK(BM_ParseAgainstEventPass)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
