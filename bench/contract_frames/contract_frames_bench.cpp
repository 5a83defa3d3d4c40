// Throughput of "message.delta" event frames through the contract's writer
// and reader (what the runner sends and the server decodes for every streamed
// token), beside a plain nlohmann dump/parse of the same objects in the same
// run. Items per second are frames per second.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "common/contract/envelope.h"
#include "common/contract/frames.h"
#include "common/contract/payloads.h"

namespace {

using namespace morvalix;

timefmt::Time fixed_time() { return timefmt::Time(std::chrono::seconds(1714555812)) + std::chrono::microseconds(345678); }

// Token-sized deltas with a few characters that need escaping.
std::string delta_text(std::size_t i) {
  static const char* words[] = {"the ", "runner ", "streams \"quoted\" ", "text\n", "<tag> ", "tokens ", "& more "};
  return words[i % 7];
}

contract::Emitter make_emitter() {
  return contract::Emitter({"01JABCDEFGHJKMNPQRSTVWXYZ0", "01JTHREAD00000000000000000", "01JPROJECT0000000000000000"},
                           fixed_time);
}

void BM_ContractEncode(benchmark::State& state) {
  auto em = make_emitter();
  std::uint64_t tseq = 0;
  std::size_t i = 0, bytes = 0;
  for (auto _ : state) {
    auto env = em.envelope(contract::make_event(contract::MessageDelta{"msg_1", "part_0", delta_text(i++)}));
    std::string frame = contract::with_tseq(contract::encode_event_frame(env), ++tseq);
    bytes += frame.size();
    benchmark::DoNotOptimize(frame);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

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
  return {{"kind", "event"}, {"event", std::move(env)}, {"tseq", tseq}};
}

void BM_NlohmannEncode(benchmark::State& state) {
  std::uint64_t seq = 0;
  std::size_t i = 0, bytes = 0;
  for (auto _ : state) {
    ++seq;
    std::string frame = plain_frame(seq, delta_text(i++), seq).dump();
    bytes += frame.size();
    benchmark::DoNotOptimize(frame);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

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
    const std::string& f = frames[i++ % frames.size()];
    auto in = contract::decode_inbound(f);
    if (!in || !in->event) {
      state.SkipWithError("decode failed");
      break;
    }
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
    auto v = nlohmann::json::parse(f);
    const auto& ev = v.at("event");
    const auto& p = ev.at("payload");
    std::string text = p.at("text").get<std::string>();
    std::uint64_t seq = ev.at("seq").get<std::uint64_t>();
    benchmark::DoNotOptimize(text);
    benchmark::DoNotOptimize(seq);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_ContractEncode);
BENCHMARK(BM_NlohmannEncode);
BENCHMARK(BM_ContractDecode);
BENCHMARK(BM_NlohmannDecode);

}  // namespace

BENCHMARK_MAIN();
