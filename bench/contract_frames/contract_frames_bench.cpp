// Throughput of "message.delta" event frames through the contract's writer
// and reader (what the runner sends and the server decodes for every streamed
// token), beside a plain nlohmann dump/parse of the same objects in the same
// run. Items per second are frames per second. The Records pair does the same
// for the payloads of the other event types with nested records and lists
// (tool, permission, quota, plan and capacity records). The TreeParse pair
// reads the same frames and payloads into value trees, the strict parser
// beside nlohmann's.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "common/contract/envelope.h"
#include "common/contract/frames.h"
#include "common/contract/payloads.h"
#include "common/jsonread/parse.h"

namespace {

using namespace morvalix;

// The clock handed to the emitter: one constant instant, so every frame carries the same
// occurred_at text and no clock read is timed. Counted from the Unix epoch it is 2024-05-01
// 09:30:12.345678 UTC.
timefmt::Time fixed_time() { return timefmt::Time(std::chrono::seconds(1714555812)) + std::chrono::microseconds(345678); }

// Token-sized deltas with a few characters that need escaping.
std::string delta_text(std::size_t i) {
  static const char* words[] = {"the ", "runner ", "streams \"quoted\" ", "text\n", "<tag> ", "tokens ", "& more "};
  // The index wraps after seven words, so i = 8 gives 8 % 7 = 1, "runner ". The quotes at index 2
  // and the newline at index 3 must be escaped in JSON.
  return words[i % 7];
}

// These three ids are repeated by hand in plain_frame. Change them in both places, or the two
// encoders no longer write the same envelope.
contract::Emitter make_emitter() {
  return contract::Emitter({"01JABCDEFGHJKMNPQRSTVWXYZ0", "01JTHREAD00000000000000000", "01JPROJECT0000000000000000"},
                           fixed_time);
}

void BM_ContractEncode(benchmark::State& state) {
  auto em = make_emitter();
  std::uint64_t tseq = 0;
  std::size_t i = 0, bytes = 0;
  for (auto _ : state) {
    // The delta, its event and its envelope are made anew in each iteration, so the timing covers
    // building the records as well as writing them.
    auto env = em.envelope(contract::make_event(contract::MessageDelta{"msg_1", "part_0", delta_text(i++)}));
    // The tseq is added to the text of the already encoded frame. Pre-increment makes the first
    // one 1.
    std::string frame = contract::with_tseq(contract::encode_event_frame(env), ++tseq);
    bytes += frame.size();
    benchmark::DoNotOptimize(frame);
  }
  state.SetItemsProcessed(state.iterations());
  // This is the sum over all iterations, from which the library derives bytes per second.
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

// The nlohmann counterpart of an emitted frame. ordered_json writes keys in the order listed here,
// while plain nlohmann::json would sort them. A field added to the contract's envelope has to be
// added here too for the comparison to hold.
nlohmann::ordered_json plain_frame(std::uint64_t seq, const std::string& text, std::uint64_t tseq) {
  nlohmann::ordered_json env = {
      {"schema_version", 1},
      {"event_id", "01JABCDEFGHJKMNPQRSTVWXYZ0:" + std::to_string(seq)},
      {"seq", seq},
      {"stream_epoch", 0},
      {"run_id", "01JABCDEFGHJKMNPQRSTVWXYZ0"},
      {"thread_id", "01JTHREAD00000000000000000"},
      {"project_id", "01JPROJECT0000000000000000"},
      {"occurred_at", contract::runner_time(fixed_time())},
      {"type", "message.delta"},
      {"payload", {{"message_id", "msg_1"}, {"part_id", "part_0"}, {"text", text}}},
  };
  // Moving env puts the envelope's tree into the frame without a deep copy, which would otherwise
  // count against nlohmann.
  return {{"kind", "event"}, {"event", std::move(env)}, {"tseq", tseq}};
}

void BM_NlohmannEncode(benchmark::State& state) {
  std::uint64_t seq = 0;
  std::size_t i = 0, bytes = 0;
  for (auto _ : state) {
    ++seq;
    // Building the tree is timed along with dump(), just as the contract side builds its event.
    // One counter serves as both seq and tseq, from 1 up.
    std::string frame = plain_frame(seq, delta_text(i++), seq).dump();
    bytes += frame.size();
    benchmark::DoNotOptimize(frame);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

// Encodes 1,024 frames with tseq 1 to 1,024. The decode benchmarks call this before their timed
// loop, so both read the same bytes and the encoding is not measured.
std::vector<std::string> sample_frames() {
  auto em = make_emitter();
  std::vector<std::string> out;
  for (std::size_t i = 0; i < 1024; ++i) {
    auto env = em.envelope(contract::make_event(contract::MessageDelta{"msg_1", "part_0", delta_text(i)}));
    out.push_back(contract::with_tseq(contract::encode_event_frame(env), i + 1));
  }
  return out;
}

void BM_ContractDecode(benchmark::State& state) {
  const auto frames = sample_frames();
  std::size_t i = 0;
  for (auto _ : state) {
    // Frames are reused in a circle: iteration 1,024 reads frame 0 again.
    const std::string& f = frames[i++ % frames.size()];
    auto in = contract::decode_inbound(f);
    // Text that decodes to something other than an event also stops the run, since the payload is
    // read through in->event below.
    if (!in || !in->event) {
      state.SkipWithError("decode failed");
      break;
    }
    // The envelope and its payload are read in two calls, and both belong to the cost of a frame.
    auto delta = contract::read_message_delta(in->event->payload);
    benchmark::DoNotOptimize(delta);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_NlohmannDecode(benchmark::State& state) {
  const auto frames = sample_frames();
  std::size_t i = 0;
  for (auto _ : state) {
    const std::string& f = frames[i++ % frames.size()];
    // No error branch is needed here: parse() and at() throw on bad text or a missing key.
    auto v = nlohmann::json::parse(f);
    const auto& ev = v.at("event");
    const auto& p = ev.at("payload");
    // Copies the text out of the tree, so that this side also ends with a typed value and not just
    // a parsed document.
    std::string text = p.at("text").get<std::string>();
    std::uint64_t seq = ev.at("seq").get<std::uint64_t>();
    benchmark::DoNotOptimize(text);
    benchmark::DoNotOptimize(seq);
  }
  state.SetItemsProcessed(state.iterations());
}

// A payload's reader, true when it reads.
using PayloadReader = bool (*)(std::string_view);

// The readers return different record types. Taking the reader as a template argument and reducing
// its result to has_value() gives each instance the one signature PayloadReader needs, so they fit
// in one list.
template <auto Fn>
bool reads(std::string_view p) {
  return Fn(p).has_value();
}

// One payload of each richer record, as the runner and the work engine
// write them, with its reader.
std::vector<std::pair<PayloadReader, std::string>> sample_payloads() {
  using namespace contract;
  // This request is nested in the PermissionResolved payload below, which makes that record two
  // levels deep.
  PermissionRequired req{"q1", "run the tests", true, "tc1", "bash", "npm test -- --watch=false"};
  CapacityRole role;
  role.plan_id = "pl1";
  role.task_id = "t1";
  role.worker_id = "w1";
  role.role = "developer";
  role.plan_title = "Ship the <search> page";
  role.provider = "claude";
  role.model = "opus";
  role.worker_glyph = 3;
  role.started_at = "2024-05-01T10:00:00Z";
  CapacityWait wait;
  wait.plan_id = "pl2";
  wait.reason = "developers_busy";
  wait.resets_at = "2024-05-01T12:00:00Z";
  wait.by_plan_ids = {"pl1"};
  // Overload resolution picks the contract's write() for each record type, so one lambda encodes
  // them all.
  auto text = [](const auto& v) {
    json::Writer w(false);
    write(w, v);
    return w.take();
  };
  // Order matters: BM_NlohmannEncodeRecords takes entry 0 as the tool record and entry 2 as the
  // quota record. Add new payloads at the end, or change those indexes too.
  return {
      {reads<read_tool_completed>,
       text(ToolCompleted{"tc1", ToolStatus::error, ShellEvidence{"npm test", 1, "wait"}, "2 failed\n", true})},
      {reads<read_permission_resolved>, text(PermissionResolved{"q1", Decision::allow, ResolvedBy::user, req})},
      {reads<read_quota>, text(Quota{"claude", "ok", "max",
                                     {QuotaWindow{"five_hour", 0.42, "2024-05-01T15:00:00Z", 300},
                                      QuotaWindow{"seven_day", 0.125, "2024-05-07T00:00:00Z", 10080}}})},
      {reads<read_message_started>, text(MessageStarted{"m2", Role::assistant, "developer", "item_7", "m1"})},
      {reads<read_plan_updated>,
       text(PlanUpdated{"pl1", "blocked", 7, {PlanReason{"w1", "gap", "t1", "no tests"}, PlanReason{"", "merge", "t2", ""}}, ""})},
      {reads<read_capacity_updated>, text(CapacityUpdated{"2024-05-01T10:00:00Z", {1, 2}, {1, 4}, {role}, {wait}})},
  };
}

void BM_ContractDecodeRecords(benchmark::State& state) {
  const auto payloads = sample_payloads();
  std::size_t i = 0;
  for (auto _ : state) {
    // The six payloads take turns, so the reported rate is an average over record types of
    // different sizes, not the speed of one of them.
    const auto& [read, p] = payloads[i++ % payloads.size()];
    if (!read(p)) {
      state.SkipWithError("decode failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_NlohmannDecodeRecords(benchmark::State& state) {
  const auto payloads = sample_payloads();
  std::size_t i = 0;
  for (auto _ : state) {
    // Parses to a generic tree and stops there; no fields are copied into a record as the contract
    // readers do.
    auto v = nlohmann::json::parse(payloads[i++ % payloads.size()].second);
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ContractEncodeRecords(benchmark::State& state) {
  using namespace contract;
  // Both records are built before the loop, so only make_event is timed. Their values repeat those
  // in sample_payloads, which the nlohmann side encodes.
  const ToolCompleted tool{"tc1", ToolStatus::error, ShellEvidence{"npm test", 1, "wait"}, "2 failed\n", true};
  const Quota quota{"claude", "ok", "max",
                    {QuotaWindow{"five_hour", 0.42, "2024-05-01T15:00:00Z", 300},
                     QuotaWindow{"seven_day", 0.125, "2024-05-07T00:00:00Z", 10080}}};
  std::size_t i = 0;
  for (auto _ : state) {
    // Even iterations encode the quota and odd ones the tool record, the same alternation as in
    // BM_NlohmannEncodeRecords.
    auto e = i++ % 2 ? make_event(tool) : make_event(quota);
    benchmark::DoNotOptimize(e);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_NlohmannEncodeRecords(benchmark::State& state) {
  const auto payloads = sample_payloads();
  // Parsed once from the contract's own output, so both sides start from the same fields.
  const nlohmann::ordered_json tool = nlohmann::ordered_json::parse(payloads[0].second);
  const nlohmann::ordered_json quota = nlohmann::ordered_json::parse(payloads[2].second);
  std::size_t i = 0;
  for (auto _ : state) {
    // Copies the tree in each iteration, so the timing is that of a copy plus a dump.
    nlohmann::ordered_json v = i++ % 2 ? tool : quota;
    std::string s = v.dump();
    benchmark::DoNotOptimize(s);
  }
  state.SetItemsProcessed(state.iterations());
}

// The frames and the record payloads, one list.
std::vector<std::string> tree_texts() {
  auto texts = sample_frames();
  // The temporary list lives until the loop ends, so its strings can be moved out. The result
  // holds 1,024 + 6 = 1,030 texts, and the delta frames therefore dominate the TreeParse rates.
  for (auto& [read, p] : sample_payloads()) texts.push_back(std::move(p));
  return texts;
}

void BM_TreeParse(benchmark::State& state) {
  const auto texts = tree_texts();
  std::size_t i = 0;
  for (auto _ : state) {
    auto v = jsonread::parse(texts[i++ % texts.size()]);
    if (!v) {
      state.SkipWithError("parse failed");
      break;
    }
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_NlohmannTreeParse(benchmark::State& state) {
  const auto texts = tree_texts();
  std::size_t i = 0;
  for (auto _ : state) {
    // ordered_json keeps the keys in document order, unlike the sorted nlohmann::json of
    // BM_NlohmannDecode, so the two nlohmann figures are not for the same tree type.
    auto v = nlohmann::ordered_json::parse(texts[i++ % texts.size()]);
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations());
}

// Each contract benchmark is registered right before its nlohmann counterpart, which puts the
// pairs on neighbouring lines of the report.
BENCHMARK(BM_ContractEncode);
BENCHMARK(BM_NlohmannEncode);
BENCHMARK(BM_ContractDecode);
BENCHMARK(BM_NlohmannDecode);
BENCHMARK(BM_ContractEncodeRecords);
BENCHMARK(BM_NlohmannEncodeRecords);
BENCHMARK(BM_ContractDecodeRecords);
BENCHMARK(BM_NlohmannDecodeRecords);
BENCHMARK(BM_TreeParse);
BENCHMARK(BM_NlohmannTreeParse);

}  // namespace

// Defines main(), so it has to stand outside the unnamed namespace.
BENCHMARK_MAIN();
