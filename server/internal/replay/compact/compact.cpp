/*
 * Shrinks a list of replay envelopes by joining neighbouring message deltas and tool updates into
 * one envelope and leaving out snapshots that a later one replaces. It works in two passes over
 * the same envelopes with the same ascending keys. Prove gathers evidence into marks and snaps;
 * Emit then holds one open run at a time and flushes it whenever the next envelope cannot join.
 * Finish must follow the last Emit, or the held run is lost. Evidence may come long after the
 * delta it concerns, so proving has to end before emitting begins.
 */
#include "server/internal/replay/compact/compact.h"

#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <tuple>
#include <unordered_set>

#include "common/json/json.h"
#include "common/jsonread/parse.h"
#include "server/internal/replay/compact/latest/latest.h"
#include "server/internal/replay/trim/trim.h"

namespace morvalix::replay::compact {

namespace {

// A decoded payload: each member's written text and its parsed value. A key
// given twice keeps its last value.
struct Member {
  // fold() writes this text back, not a new rendering of the parsed value, so members it doesn't
  // replace keep the spelling they arrived with, apart from compaction.
  std::string raw;
  json::Ordered value;
};
using Payload = std::map<std::string, Member>;

bool decoded_type(std::string_view t) {
  return t == "message.started" || t == "message.delta" || t == "message.snapshot" || t == "message.completed" ||
         t == "tool.started" || t == "tool.updated" || t == "tool.completed";
}

// All or nothing: one member that does not parse discards the whole payload, so no caller works
// from half of one.
std::optional<Payload> decode(const std::string& text) {
  auto raw = jsonread::object_members(text);
  if (!raw) return std::nullopt;
  Payload p;
  for (auto& m : *raw) {
    auto v = jsonread::parse(m.value, {.duplicates = jsonread::Duplicates::last_wins});
    if (!v) return std::nullopt;
    p[m.key] = Member{std::string(m.value), std::move(*v)};
  }
  return p;
}

// A missing member and one that is not a string both read as empty, which the proofs treat as no
// id and the folds as no text.
std::string text_of(const Payload& p, const std::string& name) {
  auto it = p.find(name);
  if (it == p.end() || !it->second.value.is_string()) return {};
  return it->second.value.get<std::string>();
}

// Anything that is not an integer, or is above INT64_MAX, reads as 0. For content_revision that
// means no evidence, since a snapshot counts only when its revision exceeds the part's, which
// starts at 0.
std::int64_t number_of(const Payload& p, const std::string& name) {
  auto it = p.find(name);
  if (it == p.end()) return 0;
  const auto& v = it->second.value;
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(INT64_MAX) ? 0 : static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return 0;
}

bool fold_type(std::string_view t) { return t == "message.delta" || t == "tool.updated"; }

bool snapshot_type(std::string_view t) {
  return t == "capacity.updated" || t == "quota.updated" || t == "reasoning.updated";
}

// Other types get an empty payload without parsing, so they carry no ids and leave no marks.
Payload decoded(const contract::Envelope& e) {
  if (!decoded_type(e.type)) return {};
  auto p = decode(e.payload);
  return p ? std::move(*p) : Payload{};
}

// Every member of the payload is one a fold knows how to join.
bool supported(const contract::Envelope& e, const Payload& payload) {
  static constexpr std::string_view kDelta[] = {"message_id", "part_id", "text"};
  static constexpr std::string_view kTool[] = {"tool_call_id", "args_text_delta", "output_delta", "args"};
  std::span<const std::string_view> allowed;
  if (e.type == "message.delta") {
    allowed = kDelta;
  } else if (e.type == "tool.updated") {
    allowed = kTool;
  } else {
    return false;
  }
  // One unknown member is enough to refuse, because a fold keeps only the last envelope's other
  // members and would lose the earlier ones. An empty payload passes here, but having no id it
  // gets no mark and so never joins.
  for (const auto& [k, m] : payload) {
    bool ok = false;
    for (auto a : allowed) ok = ok || a == k;
    if (!ok) return false;
    if (k != "args" && !m.value.is_string()) return false;
  }
  return true;
}

// Compares the last envelope taken into a run with the next one. Only yf.joinable is tested, as a
// run is open only if its first envelope was joinable and each later one passed here.
bool adjacent(const contract::Envelope& x, const Facts& xf, const contract::Envelope& y, const Facts& yf) {
  if (x.type != y.type || x.thread_id != y.thread_id || x.run_id != y.run_id || x.project_id != y.project_id ||
      x.stream_epoch != y.stream_epoch || x.schema_version != y.schema_version) {
    return false;
  }
  // Cursor and seq must both rise strictly, so a repeated or reordered envelope starts a new run.
  // Gaps are accepted.
  if (!(x.server_cursor < y.server_cursor) || !(x.seq < y.seq) || !yf.joinable) return false;
  return xf.message_id == yf.message_id && xf.part_id == yf.part_id && xf.tool_call_id == yf.tool_call_id;
}

const std::string& identity_of(const Facts& f, std::size_t kind) { return kind == 0 ? f.message_id : f.tool_call_id; }

// Keys the proofs per run, so the same id in two runs gathers separate evidence.
struct Owner {
  std::string thread, run, id;
  auto operator<=>(const Owner&) const = default;
};

// An identity two runs of one thread may share by mistake.
struct Identity {
  std::string thread, id, kind;
  auto operator<=>(const Identity&) const = default;
};

// In the order of identity_of.
const std::string kIdentityKinds[] = {"message_id", "tool_call_id"};

struct PartProof {
  // Highest content_revision accepted so far; a snapshot with an equal or lower one changes
  // nothing.
  std::int64_t revision = 0;
  // Highest seq the accepted snapshot covers. The start of -1 leaves even seq 0 uncovered until a
  // snapshot arrives.
  std::int64_t covered = -1;
  std::vector<std::size_t> deltas;  // indices into marks
};

struct MessageProof {
  // True only if the first envelope seen with this id was message.started, and cleared for good
  // when a snapshot opens a further part.
  bool started = false;
  std::map<std::string, PartProof> parts;
};

// What the first pass learns of one delta or tool update that a proof took in.
struct Mark {
  std::int64_t key = 0;
  std::uint64_t seq = 0;
  // Used for message deltas only; a tool update becomes eligible without it.
  bool covered = false;
  bool eligible = false;
};

// What it learns of one snapshot.
struct Snap {
  std::int64_t key = 0;
  bool dropped = false;
};

// Looks up keys in a list kept in ascending key order, for ascending keys.
template <typename T>
class Walk {
 public:
  explicit Walk(const std::vector<T>& list) : list_(list) {}
  // The position never moves back, so a whole pass costs one sweep of the list, but a key lower
  // than one already asked for may be missed. Asking for the same key twice works.
  const T* find(std::int64_t key) {
    while (pos_ < list_.size() && list_[pos_].key < key) ++pos_;
    return pos_ < list_.size() && list_[pos_].key == key ? &list_[pos_] : nullptr;
  }

 private:
  const std::vector<T>& list_;
  std::size_t pos_ = 0;
};

}  // namespace

Facts facts_of(const contract::Envelope& e) {
  // A payload that does not decode reads as one without members, as it
  // always has for the proofs and the folds.
  const Payload p = decoded(e);
  Facts f;
  f.message_id = text_of(p, "message_id");
  f.part_id = text_of(p, "part_id");
  f.tool_call_id = text_of(p, "tool_call_id");
  f.content_revision = number_of(p, "content_revision");
  f.covers_seq = number_of(p, "covers_seq");
  if (fold_type(e.type)) f.text_size = json_text_size(text_of(p, "text"));
  f.joinable = supported(e, p);
  return f;
}

// Estimates memory held: strings up to 15 characters are taken to sit inside the object, longer
// ones add their size plus a terminator. A 20-character id adds 21 bytes.
std::size_t facts_bytes(const Facts& f) {
  auto heap = [](const std::string& s) { return s.size() > 15 ? s.size() + 1 : 0; };
  return sizeof f + heap(f.message_id) + heap(f.part_id) + heap(f.tool_call_id);
}

struct Compactor::State {
  using RunKey = std::pair<std::string, std::string>;

  // The walks keep references to marks and snaps, which may still grow during the first pass
  // because a walk stores an index, not an element pointer. State must therefore not be moved or
  // copied.
  State(FoldLimit l, bool t) : limit(l), trim(t), marks_walk(marks), snaps_walk(snaps) {}

  FoldLimit limit;
  bool trim;

  // First pass.
  std::vector<Mark> marks;
  std::vector<Snap> snaps;
  std::set<RunKey> terminal, accepted;
  std::map<Owner, MessageProof> messages;
  std::map<Owner, std::vector<std::size_t>> tools;
  std::map<Identity, std::string> first_run;
  std::set<Identity> reused;
  latest::Selection selection;
  // Key of the final envelope proved; flush() keeps a snapshot there even if it was marked
  // dropped.
  std::optional<std::int64_t> last_key;

  // Second pass: the run of adjacent deltas being folded.
  Walk<Mark> marks_walk;
  Walk<Snap> snaps_walk;
  struct Run {
    std::size_t count = 0;
    bool open = false;  // may take further envelopes
    std::int64_t total = 0;
    std::int64_t key = 0;
    const contract::Envelope* last = nullptr;  // the caller's, or `own`
    const Facts* last_facts = nullptr;         // the caller's, or `own_facts`
    std::optional<contract::Envelope> own;     // copied by release
    std::optional<Facts> own_facts;
    Payload last_payload;  // decoded only when the run is open
    std::string text, args_text, output;
    std::optional<Member> args;
  } run;

  // Takes one envelope of the first pass. Keys must ascend, since marks and snaps are appended in
  // call order and later searched as sorted lists.
  void prove(const contract::Envelope& e, const Facts& facts, std::int64_t key) {
    last_key = key;
    std::uint64_t snap_id = UINT64_MAX;
    if (snapshot_type(e.type)) {
      snap_id = snaps.size();
      snaps.push_back({key, false});
    }
    // Add may name an earlier snapshot by its index in snaps. The bounds test ignores UINT64_MAX,
    // the id handed in for envelopes that are not snapshots.
    if (auto d = selection.Add(e, snap_id); d && *d < snaps.size()) snaps[*d].dropped = true;

    // Runs before the terminal and accepted checks, so an id shared between runs is noticed even
    // in envelopes that yield no other evidence.
    for (std::size_t k = 0; k < std::size(kIdentityKinds); ++k) {
      const auto& t = identity_of(facts, k);
      if (t.empty()) continue;
      Identity id{e.thread_id, t, kIdentityKinds[k]};
      auto [it, fresh] = first_run.try_emplace(std::move(id), e.run_id);
      if (!fresh && it->second != e.run_id) reused.insert(it->first);
    }
    RunKey rk{e.thread_id, e.run_id};
    // Nothing after a run's terminal envelope counts as evidence, and the terminal envelope itself
    // completes no message or tool.
    if (terminal.contains(rk)) return;
    if (e.is_terminal()) {
      terminal.insert(rk);
      return;
    }
    if (e.type == "run.accepted") accepted.insert(rk);
    if (!accepted.contains(rk)) return;
    message(e, key, facts);
    tool(e, key, facts);
  }

  // Settles every delta seen so far. It assigns rather than only sets, so a call with started
  // false also withdraws eligibility given earlier.
  void complete(MessageProof& m) {
    for (auto& [_, part] : m.parts) {
      for (auto d : part.deltas) marks[d].eligible = m.started && marks[d].covered;
    }
  }

  // A delta becomes eligible when its message began with message.started, a snapshot of its part
  // covers its seq, and message.completed comes after it.
  void message(const contract::Envelope& e, std::int64_t key, const Facts& facts) {
    const std::string& mid = facts.message_id;
    if (mid.empty()) return;
    auto [it, fresh] = messages.try_emplace(Owner{e.thread_id, e.run_id, mid});
    auto& m = it->second;
    // Decided once, by the first envelope with this id. If the list begins in the middle of a
    // message, its deltas never fold.
    if (fresh) m.started = e.type == "message.started";
    if (e.type == "message.started") return;
    if (e.type == "message.completed") {
      complete(m);
      return;
    }
    const std::string& pid = facts.part_id;
    if (pid.empty()) return;
    auto p = m.parts.find(pid);
    if (p == m.parts.end()) {
      // A snapshot that opens a further part means the deltas seen so far
      // cannot be proven against one content: nothing of the message folds.
      if (e.type == "message.snapshot" && !m.parts.empty()) {
        m.started = false;
        complete(m);
      }
      p = m.parts.emplace(pid, PartProof{}).first;
    }
    auto& part = p->second;
    const auto seq = static_cast<std::int64_t>(e.seq);
    if (e.type == "message.delta") {
      part.deltas.push_back(marks.size());
      // Index and mark are added together, index first, so marks.size() is the new mark's place. A
      // delta may arrive after its snapshot: with covered at 5, one with seq 4 is covered at once
      // and one with seq 6 waits for a newer revision.
      marks.push_back({key, e.seq, part.covered >= seq, false});
    } else if (e.type == "message.snapshot") {
      auto rev = facts.content_revision;
      if (rev > part.revision) {
        part.revision = rev;
        part.covered = facts.covers_seq;
        // A newer snapshot reaches back over deltas already seen: covers_seq 7 covers those with
        // seq 5 and 7 but not 8. Marks covered earlier stay covered.
        for (auto d : part.deltas) {
          if (static_cast<std::int64_t>(marks[d].seq) <= part.covered) marks[d].covered = true;
        }
      }
    }
  }

  // Updates count only between tool.started and tool.completed of the same run and id; no snapshot
  // is needed.
  void tool(const contract::Envelope& e, std::int64_t key, const Facts& facts) {
    const std::string& id = facts.tool_call_id;
    if (id.empty()) return;
    Owner owner{e.thread_id, e.run_id, id};
    if (e.type == "tool.started") {
      // A repeated start forgets the pending updates, whose marks then stay ineligible.
      tools[owner].clear();
      return;
    }
    auto it = tools.find(owner);
    if (it == tools.end()) return;
    if (e.type == "tool.updated") {
      it->second.push_back(marks.size());
      marks.push_back({key, e.seq, false, false});
    } else if (e.type == "tool.completed") {
      for (auto p : it->second) marks[p].eligible = true;
      // Removing the entry means later updates with this id are ignored until another
      // tool.started.
      tools.erase(it);
    }
  }

  // Must be asked in ascending key order, because it advances marks_walk. Reuse is checked here
  // and not while proving, since the second run using an id may appear after the first has
  // completed.
  bool eligible(const contract::Envelope& e, std::int64_t key, const Facts& facts) {
    const Mark* m = marks_walk.find(key);
    if (!m || !m->eligible) return false;
    // An id that two runs of one thread use proves nothing about either run.
    for (std::size_t k = 0; k < std::size(kIdentityKinds); ++k) {
      const auto& t = identity_of(facts, k);
      if (!t.empty() && reused.contains(Identity{e.thread_id, t, kIdentityKinds[k]})) return false;
    }
    return true;
  }

  // Stays 0 without a byte limit, so the run's total is then meaningless and must not be
  // consulted.
  std::int64_t text_size(const Facts& facts) const {
    if (limit.TextBytes <= 0) return 0;
    return static_cast<std::int64_t>(facts.text_size);
  }

  // Reads run.last, so hold() has to come first.
  void take_texts(const Payload& payload) {
    if (run.last->type == "message.delta") {
      run.text += text_of(payload, "text");
      return;
    }
    run.args_text += text_of(payload, "args_text_delta");
    run.output += text_of(payload, "output_delta");
    auto it = payload.find("args");
    // The latest object wins; args of another kind are passed over and leave the earlier object in
    // place.
    if (it != payload.end() && it->second.value.is_object()) run.args = it->second;
  }

  // The run now ends with `e`, the caller's until release.
  void hold(const contract::Envelope& e, const Facts& facts) {
    // Only pointers are stored: the caller's envelope and facts must stay alive until the next
    // emit, flush or release.
    run.last = &e;
    run.last_facts = &facts;
    run.own.reset();
    run.own_facts.reset();
  }

  // Copies what the run points at, so the caller may free it. With nothing held or a copy already
  // made it does nothing, which makes repeated calls harmless.
  void release() {
    if (run.count == 0 || run.own) return;
    run.own = *run.last;
    run.last = &*run.own;
    run.own_facts = *run.last_facts;
    run.last_facts = &*run.own_facts;
  }

  // Either extends the held run or flushes it and starts a new one, so output trails input by at
  // least one envelope.
  void emit(const contract::Envelope& e, const Facts& facts, std::int64_t key, std::vector<Emitted>& out) {
    const bool folds = fold_type(e.type);
    const bool ok = folds && eligible(e, key, facts);
    const std::int64_t size = folds ? text_size(facts) : 0;
    if (run.count > 0 && run.open && static_cast<std::int64_t>(run.count) < limit.Events && ok &&
        adjacent(*run.last, *run.last_facts, e, facts)) {
      // The limit is checked only when joining, so a single larger text still passes alone. With
      // TextBytes 10 and a total of 6, a text of 4 joins; one of 5 starts a new run with total 5.
      if (limit.TextBytes <= 0 || run.total + size <= limit.TextBytes) {
        run.total += size;
        ++run.count;
        run.key = key;
        hold(e, facts);
        // Only the envelopes a fold joins are decoded again, for their texts.
        run.last_payload = decoded(e);
        take_texts(run.last_payload);
        return;
      }
    }
    // Has to precede the reset below, as it still reads the old run's envelope and texts.
    flush(out);
    run.count = 1;
    // An envelope that cannot fold is held as a closed run of one, which keeps the output in input
    // order.
    run.open = ok && facts.joinable;
    run.total = size;
    run.key = key;
    hold(e, facts);
    run.last_payload.clear();
    run.text.clear();
    run.args_text.clear();
    run.output.clear();
    run.args.reset();
    if (run.open) {
      run.last_payload = decoded(e);
      take_texts(run.last_payload);
    }
  }

  // The run's last envelope with the run's texts joined into its payload.
  contract::Envelope fold() {
    Payload p = std::move(run.last_payload);
    auto set_string = [&](const std::string& k, std::string s) {
      std::string quoted;
      json::append_string(quoted, s);
      p[k] = Member{std::move(quoted), std::move(s)};
    };
    if (run.last->type == "message.delta") {
      set_string("text", std::move(run.text));
    } else {
      set_string("args_text_delta", std::move(run.args_text));
      set_string("output_delta", std::move(run.output));
      // Drops the last envelope's own args first, since they may be something other than an
      // object; the object kept by take_texts takes their place.
      p.erase("args");
      if (run.args) p["args"] = std::move(*run.args);
    }
    std::string out = "{";
    bool first = true;
    // Payload is a sorted map, so members come out in key order, not in the order they were
    // received.
    for (const auto& [k, m] : p) {
      if (!first) out += ',';
      first = false;
      json::append_string(out, k);
      out += ':';
      auto c = jsonread::compact(m.raw);
      out += c ? *c : m.raw;
    }
    out += '}';
    contract::Envelope e = run.own ? std::move(*run.own) : *run.last;
    e.payload = std::move(out);
    return e;
  }

  void flush(std::vector<Emitted>& out) {
    if (run.count == 0) return;
    // Zeroing the count first marks the run as consumed, so a second flush does nothing and never
    // reads the pointers left behind.
    const std::size_t count = std::exchange(run.count, 0);
    if (count >= 2) {
      contract::Envelope e = fold();
      if (trim) {
        if (auto t = trim::Trimmed(e)) e = std::move(*t);
      }
      out.push_back(Emitted{nullptr, std::move(e)});
      return;
    }
    // Folds are never snapshots; a single envelope may be one made obsolete
    // by a later one, unless it ends the list.
    if (snapshot_type(run.last->type) && run.key != last_key) {
      if (const Snap* s = snaps_walk.find(run.key); s && s->dropped) return;
    }
    if (trim) {
      if (auto t = trim::Trimmed(*run.last)) {
        out.push_back(Emitted{nullptr, std::move(*t)});
        return;
      }
    }
    if (run.own) {
      out.push_back(Emitted{nullptr, std::move(*run.own)});
      return;
    }
    // Hands out the caller's own envelope without a copy; it must outlive the use of this entry.
    out.push_back(Emitted{run.last, std::nullopt});
  }
};

namespace {

// Turns borrowed entries into copies and moves the made ones, so the result depends on no caller's
// storage.
void append_emitted(std::vector<Emitted>& got, std::vector<contract::Envelope>& out) {
  for (auto& e : got) {
    if (e.made) {
      out.push_back(std::move(*e.made));
    } else {
      out.push_back(*e.same);
    }
  }
}

}  // namespace

Compactor::Compactor(FoldLimit limit, bool trim) : s_(std::make_unique<State>(limit, trim)) {}
Compactor::~Compactor() = default;

void Compactor::Prove(const contract::Envelope& e, std::int64_t key) { s_->prove(e, facts_of(e), key); }
void Compactor::Prove(const contract::Envelope& e, const Facts& facts, std::int64_t key) { s_->prove(e, facts, key); }

void Compactor::Emit(const contract::Envelope& e, std::int64_t key, std::vector<contract::Envelope>& out) {
  // These facts are local, and the held run points at them, hence the release before returning.
  const Facts facts = facts_of(e);
  std::vector<Emitted> got;
  s_->emit(e, facts, key, got);
  // The facts go now, and the caller's envelope may.
  s_->release();
  append_emitted(got, out);
}

void Compactor::Finish(std::vector<contract::Envelope>& out) {
  std::vector<Emitted> got;
  s_->flush(got);
  append_emitted(got, out);
}

// Borrows both arguments: they must live until the next call replaces them or Release copies them,
// and envelopes handed back through `same` for as long as out is read.
void Compactor::Emit(const contract::Envelope& e, const Facts& facts, std::int64_t key, std::vector<Emitted>& out) {
  s_->emit(e, facts, key, out);
}
void Compactor::Finish(std::vector<Emitted>& out) { s_->flush(out); }
void Compactor::Release() { s_->release(); }

namespace {

std::vector<contract::Envelope> compact_list(const std::vector<contract::Envelope>& a,
                                             const std::vector<contract::Envelope>* b, FoldLimit limit, bool trim) {
  Compactor c(limit, trim);
  std::int64_t key = 0;
  auto each = [&](auto&& fn) {
    // Restarting at 0 gives each envelope the same key in both passes. With three in a and two in
    // b, those of b get 3 and 4.
    key = 0;
    for (const auto& e : a) fn(e, key++);
    if (b) {
      for (const auto& e : *b) fn(e, key++);
    }
  };
  each([&](const contract::Envelope& e, std::int64_t k) { c.Prove(e, k); });
  std::vector<contract::Envelope> out;
  out.reserve(a.size() + (b ? b->size() : 0));
  each([&](const contract::Envelope& e, std::int64_t k) { c.Emit(e, k, out); });
  c.Finish(out);
  return out;
}

}  // namespace

// Counts the bytes the text takes inside a JSON string, without the quotes, when HTML characters
// are escaped too. The text a<, followed by a newline, gives 1 + 6 + 2 = 9.
std::size_t json_text_size(std::string_view s) {
  std::size_t n = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': case '\\': case '\n': case '\r': case '\t': case '\b': case '\f':
          n += 2;
          break;
        case '<': case '>': case '&':
          n += 6;
          break;
        default:
          n += c < 0x20 ? 6 : 1;
      }
      ++i;
      continue;
    }
    // A UTF-8 sequence: its length from the lead byte, then the checks that
    // refuse overlong forms, surrogates and values past U+10FFFF.
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    }
    // A sequence cut off by the end of the string fails here, before any byte past the end is
    // read.
    bool ok = len > 0 && i + len <= s.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (b & 0x3F);
    }
    if (ok) {
      if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
        ok = false;
      }
    }
    // Only one byte is skipped, so the rest of a bad sequence is judged anew: E0 80 80 is overlong
    // and counts 6 for each byte, 18 in all.
    if (!ok) {
      n += 6;
      ++i;
      continue;
    }
    // The line separators U+2028 and U+2029 are counted as six-byte escapes; other valid sequences
    // keep their length.
    n += (cp == 0x2028 || cp == 0x2029) ? 6 : len;
    i += len;
  }
  return n;
}

std::vector<contract::Envelope> Backlog(const std::vector<contract::Envelope>& envelopes) {
  return compact_list(envelopes, nullptr, kUnlimited, true);
}

// The owners are proved and emitted after the envelopes, so they can complete messages, replace
// snapshots or expose reused ids, and are then filtered out by event_id. A fold is judged by the
// event_id of its last envelope.
std::vector<contract::Envelope> WithOwnershipBounded(const std::vector<contract::Envelope>& envelopes,
                                                     const std::vector<contract::Envelope>& owners, FoldLimit limit) {
  auto folded = compact_list(envelopes, &owners, limit, false);
  std::unordered_set<std::string> mine;
  for (const auto& e : envelopes) mine.insert(e.event_id);
  std::vector<contract::Envelope> out;
  out.reserve(folded.size());
  for (auto& e : folded) {
    if (mine.contains(e.event_id)) out.push_back(std::move(e));
  }
  return out;
}

}  // namespace morvalix::replay::compact
