/*
 * Picks the snapshots that a later or newer one makes obsolete. Each envelope goes through
 * Selection::Add, which first applies run boundaries, then has rule read the payload into a key
 * and an order text, and compares that with the candidate held for the key. Add reports at most
 * one obsolete id per envelope and changes no envelope; Backlog collects the ids, here list
 * positions, and copies the rest. The result depends on list order, since boundaries and
 * unreadable snapshots affect the candidates gathered before them.
 */
#include "server/internal/replay/compact/latest/latest.h"

#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>

#include "common/jsonread/parse.h"
#include "common/time/time.h"

namespace morvalix::replay::compact::latest {

namespace {

using Key = Selection::Key;

struct Snapshot {
  Key key;
  std::string order;
  // Whether a snapshot whose order equals the candidate's replaces it; if false, the earlier one
  // stays.
  bool equal = false;
};

using Members = std::map<std::string, json::Ordered>;

// The payload as members by name when it is an object whose members all
// belong to `allowed`.
std::optional<Members> members(const contract::Envelope& e, std::initializer_list<std::string_view> allowed) {
  auto v = jsonread::parse(e.payload, {.duplicates = jsonread::Duplicates::last_wins});
  if (!v || !v->is_object()) return std::nullopt;
  Members m;
  for (auto it = v->begin(); it != v->end(); ++it) {
    bool ok = false;
    for (auto a : allowed) ok = ok || a == it.key();
    // One unknown member makes the whole payload unreadable, which Add treats as a barrier rather
    // than ignoring the member.
    if (!ok) return std::nullopt;
    m[it.key()] = it.value();
  }
  return m;
}

// RFC 3339 with up to nine fraction digits, trailing zeros dropped, "Z" for UTC.
std::string occurred_text(const contract::Envelope& e) {
  auto t = timefmt::parse_rfc3339(e.occurred_at);
  if (!t) return e.occurred_at;
  return contract::server_time(*t);
}

std::optional<std::string> capacity_time(const contract::Envelope& e, const Members& m) {
  std::string text;
  if (auto it = m.find("observed_at"); it != m.end()) {
    // An observed_at that is not a string leaves the text empty and fails the parse below; the
    // envelope's own time is used only when the member is absent.
    if (it->second.is_string()) text = it->second.get<std::string>();
  } else {
    text = occurred_text(e);
  }
  auto t = timefmt::parse_rfc3339(text);
  if (!t) return std::nullopt;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t->time_since_epoch()).count();
  // The cast cuts toward zero, so a time less than a millisecond from the epoch on either side is
  // refused too.
  if (ms == 0) return std::nullopt;
  if (auto dot = text.find('.'); dot != std::string::npos) {
    auto zone = text.find_first_of("Z+-", dot);
    // The dot and nine digits span ten characters; a tenth digit puts the zone at distance 11.
    if (zone == std::string::npos || zone - dot > 10) return std::nullopt;
  }
  // A fixed nine-digit fraction in UTC makes text order agree with time order, and lets 10:00:00Z
  // equal 10:00:00.000Z.
  std::string order = timefmt::utc_fixed(*t, 9);
  if (!order.empty() && order.back() == 'Z') order.pop_back();
  return order;
}

std::optional<Snapshot> capacity(const contract::Envelope& e) {
  auto m = members(e, {"observed_at", "developers", "total", "active", "queued"});
  if (!m) return std::nullopt;
  for (auto k : {"developers", "total", "active", "queued"}) {
    if (!m->contains(k)) return std::nullopt;
  }
  auto order = capacity_time(e, *m);
  if (!order) return std::nullopt;
  return Snapshot{{.kind = e.type}, *order, false};
}

std::optional<Snapshot> quota(const contract::Envelope& e) {
  auto m = members(e, {"provider", "windows", "status", "plan_type", "observed_at"});
  if (!m) return std::nullopt;
  auto p = m->find("provider");
  if (p == m->end() || !p->second.is_string() || p->second.get<std::string>().empty()) return std::nullopt;
  if (!m->contains("windows")) return std::nullopt;
  std::string order;
  if (auto o = m->find("observed_at"); o != m->end() && o->second.is_string() && !o->second.get<std::string>().empty()) {
    // The text is kept as written, not parsed or normalised as for capacity.
    order = o->second.get<std::string>();
  } else {
    order = occurred_text(e);
  }
  return Snapshot{{.kind = e.type, .provider = p->second.get<std::string>()}, order, true};
}

std::optional<Snapshot> reasoning(const contract::Envelope& e) {
  auto m = members(e, {"active", "estimated_tokens"});
  if (!m) return std::nullopt;
  auto a = m->find("active");
  if (a == m->end() || !a->second.is_boolean()) return std::nullopt;
  if (auto t = m->find("estimated_tokens"); t != m->end() && !t->second.is_null()) {
    if (!t->second.is_number_unsigned() && !(t->second.is_number_integer() && t->second.get<std::int64_t>() >= 0)) {
      return std::nullopt;
    }
  }
  if (e.run_id.empty() || e.thread_id.empty()) return std::nullopt;
  // The order is the same empty text each time and ties replace, so the later one in the list
  // wins.
  return Snapshot{{.kind = e.type, .thread = e.thread_id, .run = e.run_id}, "", true};
}

// Which types carry a snapshot, and the reading of one.
std::optional<std::optional<Snapshot>> rule(const contract::Envelope& e) {
  // Wrapping the result keeps two cases apart: an empty outer value means the type carries no
  // snapshot, an empty inner one means it does but could not be read.
  if (e.type == "capacity.updated") return capacity(e);
  if (e.type == "quota.updated") return quota(e);
  if (e.type == "reasoning.updated") return reasoning(e);
  return std::nullopt;
}

}  // namespace

std::optional<std::uint64_t> Selection::Add(const contract::Envelope& e, std::uint64_t id) {
  const bool term = e.is_terminal();
  if (term || e.type == "run.accepted") {
    RunKey k{e.thread_id, e.run_id};
    if (term) terminal_.insert(k);
    // An acceptance that comes after the run's end, or has another schema version, does not open
    // the run for reasoning snapshots.
    if (e.type == "run.accepted") accepted_[k] = e.schema_version == 1 && !terminal_.contains(k);
    // A run boundary ends the run's snapshot candidates: the one that
    // survived so far stays, later ones start afresh.
    for (auto it = latest_.begin(); it != latest_.end();) {
      if (!it->first.run.empty() && it->first.run == e.run_id && it->first.thread == e.thread_id) {
        it = latest_.erase(it);
      } else {
        ++it;
      }
    }
  }
  auto r = rule(e);
  if (!r) return std::nullopt;
  if (!*r || e.schema_version != 1) {
    // Forgetting the candidates of all keys means nothing after this point can make an earlier
    // snapshot obsolete.
    latest_.clear();
    return std::nullopt;
  }
  const Snapshot& s = **r;
  if (!s.key.run.empty()) {
    RunKey k{s.key.thread, s.key.run};
    auto a = accepted_.find(k);
    // Outside an accepted, unfinished run the snapshot passes through without becoming a
    // candidate.
    if (a == accepted_.end() || !a->second || terminal_.contains(k)) return std::nullopt;
  }
  std::optional<std::uint64_t> obsolete;
  auto c = latest_.find(s.key);
  if (c != latest_.end()) {
    // For capacity at 10:00, 10:02 and 10:01, the second makes the first obsolete and the third
    // returns its own id, leaving 10:02 as candidate.
    if (s.order < c->second.order || (s.order == c->second.order && !s.equal)) return id;
    obsolete = c->second.id;
  }
  latest_[s.key] = Candidate{id, s.order};
  return obsolete;
}

std::vector<contract::Envelope> Backlog(const std::vector<contract::Envelope>& envelopes) {
  std::vector<bool> drop(envelopes.size(), false);
  Selection selection;
  for (std::size_t i = 0; i < envelopes.size(); ++i) {
    if (auto d = selection.Add(envelopes[i], i)) drop[*d] = true;
  }
  std::vector<contract::Envelope> out;
  out.reserve(envelopes.size());
  for (std::size_t i = 0; i < envelopes.size(); ++i) {
    // The last envelope is kept even if Add marked it.
    if (!drop[i] || i + 1 == envelopes.size()) out.push_back(envelopes[i]);
  }
  return out;
}

}  // namespace morvalix::replay::compact::latest
