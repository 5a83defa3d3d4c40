// Reassembly of a run's answer text from its message events, and the token
// accounting of usage events. Both are folds over envelopes in the order the
// run produced them; neither is thread-safe (one owner per run).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/contract/envelope.h"
#include "common/contract/payloads.h"

namespace morvalix::contract {

class Transcript {
 public:
  struct Message {
    std::string message_id;
    Role role = Role::assistant;
    bool completed = false;
    std::string text;  // parts in order of first appearance
  };

  // Applies one envelope; types other than the message events are ignored.
  // A payload that cannot be read is skipped with its error returned.
  Result<void> apply(const Envelope& e);

  void started(const MessageStarted& m);
  void delta(std::uint64_t seq, const MessageDelta& d);
  void snapshot(const MessageSnapshot& s);
  void completed(const MessageRef& m);

  // Every message in order of first appearance, with its current text.
  std::vector<Message> messages() const;
  // The texts of the messages that are not "system", joined by sep.
  std::string answer_text(std::string_view sep) const;

 private:
  struct Part {
    std::string base;
    std::uint64_t revision = 0;
    std::optional<std::uint64_t> covers_seq;
    std::vector<std::pair<std::uint64_t, std::string>> deltas;
  };
  struct Msg {
    Role role = Role::assistant;
    bool completed = false;
    std::vector<std::string> part_order;
    std::map<std::string, Part> parts;
  };
  Msg& message(const std::string& id);
  Part& part(Msg& m, const std::string& part_id);

  std::vector<std::string> order_;
  std::map<std::string, Msg> messages_;
};

// Token use of one run as the work engine counts it.
struct UsageTotals {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t cached_input_tokens = 0;
  double cost_usd = 0;
  bool operator==(const UsageTotals&) const = default;
};

class UsageCounter {
 public:
  // Adds an event's counts: increments as they are, or, for cumulative
  // totals, only their increase over what was already counted. Unknown and
  // negative counts count as zero. Returns what this event added.
  UsageTotals add(const Usage& u);
  const UsageTotals& totals() const { return totals_; }

 private:
  UsageTotals totals_;
};

}  // namespace morvalix::contract
