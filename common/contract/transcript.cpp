/*
 * Rebuilds message text from a run's events and keeps count of its token use. apply decodes an
 * envelope by its type and passes it to started, delta, snapshot or completed, which find their
 * state through message and part. Those two create an entry on first sight, so a delta may come
 * before its message's start. A part's text is its latest snapshot followed by the deltas that
 * snapshot does not cover, joined only when messages is called. UsageCounter shares no state with
 * this.
 */
#include "common/contract/transcript.h"

#include <algorithm>
#include <cmath>

namespace morvalix::contract {

Transcript::Msg& Transcript::message(const std::string& id) {
  auto it = messages_.find(id);
  if (it == messages_.end()) {
    // The id goes into order_ exactly when its map entry is made; messages() looks up each listed
    // id with at(), which throws if the two disagree. Map references stay valid as further entries
    // are added.
    order_.push_back(id);
    it = messages_.emplace(id, Msg{}).first;
  }
  return it->second;
}

Transcript::Part& Transcript::part(Msg& m, const std::string& part_id) {
  auto it = m.parts.find(part_id);
  if (it == m.parts.end()) {
    m.part_order.push_back(part_id);
    it = m.parts.emplace(part_id, Part{}).first;
  }
  return it->second;
}

void Transcript::started(const MessageStarted& s) { message(s.message_id).role = s.role; }

void Transcript::delta(std::uint64_t seq, const MessageDelta& d) {
  Part& p = part(message(d.message_id), d.part_id);
  // Text the latest applied snapshot already holds is not added twice.
  if (p.covers_seq && seq <= *p.covers_seq) return;
  p.deltas.emplace_back(seq, d.text);
}

void Transcript::snapshot(const MessageSnapshot& s) {
  Part& p = part(message(s.message_id), s.part_id);
  // revision starts at 0, so a part's first snapshot needs a revision of at least 1 to take
  // effect.
  if (s.content_revision <= p.revision) return;  // an older or repeated snapshot
  p.revision = s.content_revision;
  p.base = s.text;
  p.covers_seq = s.covers_seq;
  // With covers_seq 7, deltas 6 and 7 are already in base and go, while 8 stays and follows it.
  std::erase_if(p.deltas, [&](const auto& d) { return d.first <= s.covers_seq; });
}

void Transcript::completed(const MessageRef& m) { message(m.message_id).completed = true; }

Result<void> Transcript::apply(const Envelope& e) {
  auto t = event_type_from_name(e.type);
  // An unknown event type counts as success, so it does not stop the fold.
  if (!t) return {};
  switch (*t) {
    case EventType::message_started: {
      auto v = read_message_started(e.payload);
      if (!v) return fail(v.error());
      started(*v);
      return {};
    }
    case EventType::message_delta: {
      auto v = read_message_delta(e.payload);
      if (!v) return fail(v.error());
      delta(e.seq, *v);
      return {};
    }
    case EventType::message_snapshot: {
      auto v = read_message_snapshot(e.payload);
      if (!v) return fail(v.error());
      snapshot(*v);
      return {};
    }
    case EventType::message_completed: {
      auto v = read_message_ref(e.payload);
      if (!v) return fail(v.error());
      completed(*v);
      return {};
    }
    default: return {};
  }
}

std::vector<Transcript::Message> Transcript::messages() const {
  std::vector<Message> out;
  out.reserve(order_.size());
  for (const auto& id : order_) {
    const Msg& m = messages_.at(id);
    Message msg{id, m.role, m.completed, {}};
    for (const auto& pid : m.part_order) {
      const Part& p = m.parts.at(pid);
      msg.text += p.base;
      for (const auto& d : p.deltas) msg.text += d.second;
    }
    out.push_back(std::move(msg));
  }
  return out;
}

std::string Transcript::answer_text(std::string_view sep) const {
  std::string out;
  bool first = true;
  for (const auto& m : messages()) {
    if (m.role == Role::system) continue;
    if (!first) out += sep;
    out += m.text;
    first = false;
  }
  return out;
}

UsageTotals UsageCounter::add(const Usage& u) {
  auto count = [](const std::optional<std::uint64_t>& v) -> std::uint64_t {
    // Counts above the signed range come from a faulty writer; treat as unknown.
    if (!v || *v > static_cast<std::uint64_t>(INT64_MAX)) return 0;
    return *v;
  };
  auto grow = [&](std::uint64_t reported, std::uint64_t& total) -> std::uint64_t {
    // For a cumulative report, 150 over a total of 100 adds 50, and a later 120 adds 0. The
    // unsigned subtraction is reached only when it cannot wrap.
    const std::uint64_t added = u.cumulative ? (reported > total ? reported - total : 0) : reported;
    total += added;
    return added;
  };
  UsageTotals added;
  added.input_tokens = grow(count(u.input_tokens), totals_.input_tokens);
  added.output_tokens = grow(count(u.output_tokens), totals_.output_tokens);
  added.cached_input_tokens = grow(count(u.cached_input_tokens), totals_.cached_input_tokens);
  // NaN, infinite and negative costs become 0; a single NaN would otherwise stay in the running
  // sum for good.
  const double cost = u.cost_usd && std::isfinite(*u.cost_usd) && *u.cost_usd > 0 ? *u.cost_usd : 0;
  added.cost_usd = u.cumulative ? std::max(0.0, cost - totals_.cost_usd) : cost;
  totals_.cost_usd += added.cost_usd;
  return added;
}

}  // namespace morvalix::contract
