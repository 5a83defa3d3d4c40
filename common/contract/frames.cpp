/*
 * Encodes and decodes the frames that runner and server exchange. The runner's encoders produce
 * one JSON object without a line end, so that with_tseq can add the link's number afterwards;
 * read_server_message sorts what comes back into control frames and deliveries. On the server,
 * decode_inbound gathers any runner frame into one InboundFrame, from which the functions at the
 * end copy out typed results. Event frames have a size limit, and bounded_event_frame shortens or
 * replaces the payload of those that exceed it.
 */
#include "common/contract/frames.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/contract/wire.h"
#include "common/jsonread/pull.h"

namespace morvalix::contract {

using jsonread::Null;
using jsonread::ObjectReader;
using jsonread::Unknown;

namespace {

// Room kept for the `,"tseq":N` the outbox adds (20 digits at most).
constexpr std::size_t kTseqRoom = 32;
// The limit before the number is added: `,"tseq":` takes 8 bytes and the digits up to 20, so 28 of
// the 32 reserved bytes can be needed.
constexpr std::size_t kEventLimit = kMaxFrameBytes - kTseqRoom;

void write_version(json::Writer& w, const Version& v) {
  w.begin_object().member("version", v.version).member("commit", v.commit).member("pid", v.pid);
  w.member("managed", v.managed).end_object();
}

// Fails when the payload is not valid JSON, since write_envelope re-encodes it. The writer's false
// matches the runner's side, which leaves '<', '>' and '&' unescaped.
Result<std::string> event_frame(const Envelope& e) {
  json::Writer w(false);
  w.begin_object().member("kind", "event").key("event");
  if (auto r = write_envelope(w, e, Side::runner); !r) return fail(r.error());
  w.end_object();
  return w.take();
}

// The longest string anywhere in v.
json::Ordered* longest_string(json::Ordered& v) {
  // Searches depth first through values, not keys. Null means there is no string at all, and a tie
  // keeps the earlier one. The result points into v, so it is good only until v changes.
  json::Ordered* best = nullptr;
  auto consider = [&](json::Ordered* c) {
    if (c && (!best || c->get_ref<const std::string&>().size() > best->get_ref<const std::string&>().size())) best = c;
  };
  if (v.is_string()) return &v;
  if (v.is_object() || v.is_array()) {
    for (auto& child : v) consider(longest_string(child));
  }
  return best;
}

std::string cut_utf8(const std::string& s, std::size_t max) {
  if (s.size() <= max) return s;
  // Steps back over UTF-8 continuation bytes so that no character is split. For "aé", the bytes 61
  // C3 A9, with max 2: the byte at 2 is a continuation, end moves to 1, and "a" is returned.
  std::size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

// An oversized event keeps its identity (event_id, seq, type where it can)
// so the run's numbering has no gap and a terminal event stays terminal.
std::string bounded_event_frame(Envelope e, std::size_t size) {
  // Kept for the note further down, because size is measured anew in each round.
  const std::size_t original = size;
  // A payload that does not parse skips the shortening and goes on to the replacement.
  if (auto payload = jsonread::parse(e.payload, {.duplicates = jsonread::Duplicates::last_wins})) {
    json::Ordered p = std::move(*payload);
    bool cut = false;
    // Each round shortens whichever string is then the longest, so a payload with several large
    // strings can still fit. The bound of 16 ends the work for payloads made of many.
    for (int round = 0; round < 16 && size > kEventLimit; ++round) {
      json::Ordered* s = longest_string(p);
      if (!s) break;
      const std::string& text = s->get_ref<const std::string&>();
      // When even the longest string is this short, cutting it gains little; the payload is
      // replaced instead.
      if (text.size() < 1024) break;
      // With 100'000 bytes of text and an excess of 10'000, keep is 85'904. With 12'000 bytes of
      // text the comparison fails and keep is 0, which also prevents the unsigned subtraction from
      // wrapping.
      const std::size_t excess = size - kEventLimit;
      // Escaping can make the written form larger than the text; cut a margin more.
      const std::size_t keep = text.size() > excess + 4096 ? text.size() - excess - 4096 : 0;
      *s = cut_utf8(text, keep);
      cut = true;
      // Set before encoding, so the flag counts towards the measured size. It follows the cut
      // because adding a member may move the others and leave s pointing nowhere.
      if (e.type == "tool.completed" && p.is_object()) p["truncated"] = true;
      e.payload = json::encode(p, false);
      auto f = event_frame(e);
      // A failed encoding counts as too large, so it can never be taken for a frame that fits.
      size = f ? f->size() : SIZE_MAX;
      if (f && size <= kEventLimit) return std::move(*f);
    }
    (void)cut;
  }
  // Has to be built before e.type may change below, so that it names the type the event really
  // had.
  const std::string note = fmt::format("{} event of {} bytes exceeds the link frame limit", e.type, original);
  if (is_terminal_type(e.type)) {
    // These three types get a Failure as payload. The other terminal types, run.completed and
    // run.cancelled, get an empty object.
    const bool failure = e.type == "run.failed" || e.type == "run.interrupted" || e.type == "run.unknown";
    json::Writer w(false);
    if (failure) {
      write(w, Failure{"event_too_large", note});
    } else {
      w.begin_object().end_object();
    }
    e.payload = w.take();
  } else {
    // Other events lose their type but keep event_id and seq, so a reader following the numbers
    // sees a diagnostic in that place and no gap.
    e.type = std::string(event_type_name(EventType::diagnostic));
    json::Writer w(false);
    write(w, Diagnostic{Level::warn, "event_too_large", note});
    e.payload = w.take();
  }
  // Returns an empty string if the envelope cannot be written even with the replaced payload.
  auto f = event_frame(e);
  return f ? std::move(*f) : std::string();
}

}  // namespace

std::string encode_hello(const Hello& h) {
  json::Writer w(false);
  w.begin_object().member("kind", "hello").key("providers").begin_array();
  for (const auto& p : h.providers) write(w, p);
  w.end_array();
  write_version(w.key("version"), h.version);
  w.member("instance_id", h.instance_id);
  // Sorted in a copy, since h is const. Ordering by run_id makes the text independent of the order
  // in which the runs were collected.
  std::vector<ActiveRun> runs = h.resume.active_runs;
  std::sort(runs.begin(), runs.end(), [](const ActiveRun& a, const ActiveRun& b) { return a.run_id < b.run_id; });
  w.key("resume").begin_object().key("active_runs").begin_array();
  for (const auto& r : runs) {
    w.begin_object().member("run_id", r.run_id);
    w.key("last_seq").unsigned_integer(r.last_seq);
    w.end_object();
  }
  w.end_array();
  w.key("last_tseq").unsigned_integer(h.resume.last_tseq);
  w.end_object().end_object();
  return w.take();
}

std::string encode_cmd_ack(std::string_view cid, Status status) {
  json::Writer w(false);
  w.begin_object().member("kind", "cmd.ack").member("cid", cid).member("status", name(status)).end_object();
  return w.take();
}

// Returns a frame in each case, with no error for the caller to handle: the event as it is, one
// with shortened strings, or one with a replaced payload.
std::string encode_event_frame(const Envelope& e) {
  auto f = event_frame(e);
  if (f && f->size() <= kEventLimit) return std::move(*f);
  if (!f) {
    // A payload that is not JSON cannot be sent; say so in its place.
    Envelope copy = e;
    // "{}" holds no string to shorten, so with SIZE_MAX as its size the event goes straight to the
    // replacement: a terminal type is kept, another becomes a diagnostic.
    copy.payload = "{}";
    return bounded_event_frame(std::move(copy), SIZE_MAX);
  }
  return bounded_event_frame(e, f->size());
}

std::string encode_verify_result(const VerifyResult& r) {
  json::Writer w(false);
  w.begin_object().member("kind", "verify.result");
  write_members(w, r);
  w.end_object();
  return w.take();
}

// Unlike its neighbours this can fail, because write_members reports an error for this record; the
// partly written frame is then dropped.
Result<std::string> encode_team_suggestion_result(const TeamSuggestionResult& r) {
  json::Writer w(false);
  w.begin_object().member("kind", "team.suggestion.result");
  if (auto x = write_members(w, r); !x) return fail(x.error());
  w.end_object();
  return w.take();
}

std::string encode_memory_suggestions(const MemorySuggestions& m) {
  json::Writer w(false);
  w.begin_object().member("kind", "memory.suggestions");
  write_members(w, m);
  w.end_object();
  return w.take();
}

std::string encode_agent_brief_result(const AgentBriefResult& r) {
  json::Writer w(false);
  w.begin_object().member("kind", "agent.brief.result");
  write_members(w, r);
  w.end_object();
  return w.take();
}

// The frame must end with its closing brace, as the last byte is removed unseen. `{"kind":"x"}`
// with 7 becomes `{"kind":"x","tseq":7}`, and `{}` becomes `{"tseq":7}`. Use it once per frame,
// since an existing tseq is not looked for.
std::string with_tseq(std::string_view frame, std::uint64_t tseq) {
  std::string out;
  out.reserve(frame.size() + 32);
  out.append(frame.substr(0, frame.empty() ? 0 : frame.size() - 1));
  // An empty object gets no leading comma.
  if (!out.empty() && out.back() != '{') out += ',';
  out += "\"tseq\":";
  out += std::to_string(tseq);
  out += '}';
  return out;
}

// The server's frames differ from the runner's in two ways: HTML escaping is on, and the text ends
// with a newline.
std::string encode_welcome(const Welcome& x) {
  json::Writer w(true);
  w.begin_object().member("kind", "welcome").member("instance_id", x.instance_id).member("resumed", x.resumed);
  w.key("acked_tseq").unsigned_integer(x.acked_tseq);
  w.end_object();
  return w.take() + "\n";
}

std::string encode_ack(const Ack& a) {
  json::Writer w(true);
  w.begin_object().member("kind", "ack").key("upto").unsigned_integer(a.upto);
  w.end_object();
  return w.take() + "\n";
}

// Reports problems in the message rather than through a Result. Text that does not parse is
// malformed, and a faulty welcome or ack is bad_control. What remains is a delivery, which has
// either its command or an error.
ServerMessage read_server_message(std::string_view text) {
  ServerMessage m;
  auto v = wire::parse_frame(text);
  if (!v) {
    m.kind = ServerMessage::Kind::malformed;
    m.error = v.error();
    return m;
  }
  // Lookup is done only on objects; for other values the iterator is end(), and has_kind stops
  // before comparing it.
  const auto kind = v->is_object() ? v->find("kind") : v->end();
  const bool has_kind = v->is_object() && kind != v->end() && kind->is_string();
  if (has_kind && (*kind == "welcome" || *kind == "ack")) {
    ObjectReader r(*v, "", Unknown::refuse);
    // The value is known already, but it has to be read as a member too, because this reader
    // refuses members nobody asked for.
    r.req<std::string>("kind");
    if (*kind == "welcome") {
      m.welcome.instance_id = r.req<std::string>("instance_id");
      m.welcome.resumed = r.req<bool>("resumed");
      m.welcome.acked_tseq = r.req<std::uint64_t>("acked_tseq");
    } else {
      m.ack.upto = r.req<std::uint64_t>("upto");
    }
    // The reads above return plain values, so whether they succeeded is known only here. Until
    // then the welcome or ack fields may be incomplete.
    if (auto d = r.finish(); !d) {
      m.kind = ServerMessage::Kind::bad_control;
      m.error = d.error();
      return m;
    }
    m.kind = *kind == "welcome" ? ServerMessage::Kind::welcome : ServerMessage::Kind::ack;
    return m;
  }
  m.kind = ServerMessage::Kind::delivery;
  if (v->is_object()) {
    // Taken before the command is read and independently of it, so a delivery whose command is
    // refused still has the id needed to answer it.
    const auto cid = v->find("cid");
    if (cid != v->end() && cid->is_string() && !cid->get_ref<const std::string&>().empty()) {
      m.receipt_id = cid->get<std::string>();
    }
  }
  auto c = read_command(*v);
  if (!c) {
    m.error = c.error();
  } else {
    m.command = std::move(*c);
  }
  return m;
}

// ---- server decoding ----

namespace {

// Lenient on purpose of compatibility between ends: unknown members are ignored, and a missing or
// null one gives an empty or zero value.
Result<Resume> read_resume(const json::Ordered& v) {
  ObjectReader r(v, "resume", Unknown::ignore);
  Resume out;
  auto runs = r.records(
      "active_runs",
      [](const json::Ordered& a) -> Result<ActiveRun> {
        ObjectReader ar(a, "active run", Unknown::ignore);
        ActiveRun x;
        x.run_id = ar.get_or<std::string>("run_id", "", Null::absent);
        x.last_seq = ar.get_or<std::uint64_t>("last_seq", 0, Null::absent);
        if (auto d = ar.finish(); !d) return fail(d.error());
        return x;
      },
      Null::absent);
  // No early return when there is no list: active_runs stays empty, and finish() decides whether
  // the record was in error.
  if (runs) out.active_runs = std::move(*runs);
  out.last_tseq = r.get_or<std::uint64_t>("last_tseq", 0, Null::absent);
  if (auto d = r.finish(); !d) return fail(d.error());
  return out;
}

// An absent or null member keeps its default, so an empty object is a valid version. A member of
// the wrong type is an error.
Result<Version> read_version(const json::Ordered& v) {
  ObjectReader r(v, "version", Unknown::ignore);
  Version out;
  out.version = r.get_or<std::string>("version", "", Null::absent);
  out.commit = r.get_or<std::string>("commit", "", Null::absent);
  out.pid = r.get_or<std::int64_t>("pid", 0, Null::absent);
  out.managed = r.get_or<bool>("managed", false, Null::absent);
  if (auto d = r.finish(); !d) return fail(d.error());
  return out;
}

template <class T>
Result<void> scalar(const json::Ordered& v, T& out) {
  // Null counts as success without touching out. A failed conversion leaves out unchanged as well,
  // since it is assigned only after the check.
  if (v.is_null()) return {};
  auto c = jsonread::convert<T>(v);
  if (!c) return fail(c.error());
  out = std::move(*c);
  return {};
}

// One member of a runner frame other than the hot ones, from its written
// text. A null scalar leaves the member as it was.
Result<void> decode_member(InboundFrame& f, const std::string& k, std::string_view raw) {
  // Collects the outcome of the scalar branches, which get their error prefix once at the end.
  // Branches for records and lists return their own errors directly.
  Result<void> r;
  if (k == "result" || k == "brief") {
    // Stored as compacted text and not interpreted. Null has no special case here, so it is kept
    // as text like other values.
    auto c = jsonread::compact(raw, false);
    if (!c) return fail(c.error().wrap("decode runner frame: " + k));
    (k == "result" ? f.result : f.brief) = std::move(*c);
    return {};
  }
  if (k == "providers") {
    auto p = read_providers(raw);
    if (!p) return fail(p.error().wrap("decode runner frame"));
    f.providers = std::move(*p);
    return {};
  }
  if (k == "operations") {
    // Cleared first, so a repeated key replaces the earlier list instead of adding to it; null
    // leaves it empty.
    f.operations.clear();
    if (raw == "null") return {};
    auto elems = jsonread::array_elements(raw);
    if (!elems) return fail(elems.error().wrap("decode runner frame: operations"));
    // Elements are only compacted here. Their meaning is read in memory_suggestions, so an
    // operation of the wrong shape fails there and not while the frame is decoded.
    for (auto e : *elems) {
      auto c = jsonread::compact(e, false);
      if (!c) return fail(c.error());
      f.operations.push_back(std::move(*c));
    }
    return {};
  }
  static constexpr std::string_view kKnown[] = {"usage",     "instance_id", "resume",      "cid",
                                                "status",    "version",     "outcome",     "exit_code",
                                                "duration_ms", "output_tail", "task_id",   "key_items",
                                                "items",     "error"};
  // Unknown members are passed over before their value is parsed into a tree. The list must match
  // the branches below: a name handled there but absent here would be silently ignored.
  if (std::find(std::begin(kKnown), std::end(kKnown), k) == std::end(kKnown)) return {};
  auto v = wire::parse_frame(raw);
  if (!v) return fail(v.error().wrap("decode runner frame: " + k));
  if (k == "usage") {
    if (!v->is_null()) {
      auto u = read_analysis_usage(*v);
      if (!u) return fail(u.error().wrap("decode runner frame"));
      f.usage = *u;
    }
  } else if (k == "instance_id") {
    r = scalar(*v, f.instance_id);
  } else if (k == "resume") {
    // Null empties resume, whereas a null usage or version leaves the earlier value standing.
    if (v->is_null()) {
      f.resume.reset();
    } else {
      auto x = read_resume(*v);
      if (!x) return fail(x.error().wrap("decode runner frame"));
      f.resume = std::move(*x);
    }
  } else if (k == "cid") {
    r = scalar(*v, f.cid);
  } else if (k == "status") {
    r = scalar(*v, f.status);
  } else if (k == "version") {
    if (!v->is_null()) {
      auto x = read_version(*v);
      if (!x) return fail(x.error().wrap("decode runner frame"));
      f.version = std::move(*x);
    }
  } else if (k == "outcome") {
    r = scalar(*v, f.outcome);
  } else if (k == "exit_code") {
    // exit_code is optional, so null means no code at all, which stays distinct from an exit with
    // 0.
    if (v->is_null()) {
      f.exit_code.reset();
    } else {
      std::int64_t x = 0;
      r = scalar(*v, x);
      f.exit_code = x;
    }
  } else if (k == "duration_ms") {
    r = scalar(*v, f.duration_ms);
  } else if (k == "output_tail") {
    r = scalar(*v, f.output_tail);
  } else if (k == "task_id") {
    r = scalar(*v, f.task_id);
  } else if (k == "error") {
    r = scalar(*v, f.error);
  } else if (k == "key_items" || k == "items") {
    // A null list keeps what was there, unlike operations, which null empties. An array replaces
    // the earlier content, because each branch clears its list before filling it.
    if (v->is_null()) return {};
    if (!v->is_array()) return fail(Error("decode runner frame: " + k + ": want array").also(jsonread::ErrRecord));
    if (k == "key_items") {
      f.key_items.clear();
      for (const auto& e : *v) {
        auto x = read_server_key_item(e);
        if (!x) return fail(x.error().wrap("decode runner frame: key_items"));
        f.key_items.push_back(std::move(*x));
      }
    } else {
      f.items.clear();
      for (const auto& e : *v) {
        auto x = read_server_memory_item(e);
        if (!x) return fail(x.error().wrap("decode runner frame: items"));
        f.items.push_back(std::move(*x));
      }
    }
  }
  if (!r) return fail(r.error().wrap("decode runner frame: " + k));
  return {};
}

}  // namespace

Result<InboundFrame> decode_inbound(std::string_view text) {
  // One pass over the frame: the members every event frame carries are read
  // straight into their fields, the envelope included; the rare ones are
  // handed on as written text.
  jsonread::Pull in(text);
  if (auto r = in.begin_object(); !r) return fail(r.error().wrap("decode runner frame"));
  InboundFrame f;
  std::string_view key;
  for (;;) {
    auto more = in.next_key(key);
    if (!more) return fail(more.error().wrap("decode runner frame"));
    if (!*more) break;
    if (key == "event") {
      // A later null discards an event read earlier in the same frame.
      if (in.null()) {
        f.event.reset();
        continue;
      }
      // Reads on from the same position, so the envelope is not parsed twice. An error in it,
      // including a time that is not RFC 3339, rejects the whole frame.
      auto e = read_envelope(in);
      if (!e) return fail(e.error().wrap("decode runner frame"));
      f.event = std::move(*e);
      continue;
    }
    if (key == "kind" || key == "tseq") {
      if (in.null()) continue;
      auto r = key == "kind" ? in.read(f.kind) : in.read(f.tseq);
      if (!r) return fail(r.error().wrap("decode runner frame: " + std::string(key)));
      continue;
    }
    // Copied because key is only a view that the reader sets, and reading on may overwrite what it
    // refers to.
    const std::string k(key);
    // skip() steps over the value and returns its written text, which decode_member then parses as
    // far as its key needs.
    auto raw = in.skip();
    if (!raw) return fail(raw.error().wrap("decode runner frame"));
    if (auto r = decode_member(f, k, *raw); !r) return fail(r.error());
  }
  if (auto r = in.finish(); !r) return fail(r.error().wrap("decode runner frame"));
  return f;
}

// Reads just enough to identify a frame and leaves the event undecoded. A frame with
// "occurred_at":"yesterday" in its event fails in decode_inbound but can still give its kind, tseq
// and event text here.
std::optional<FrameHead> decode_frame_head(std::string_view text) {
  jsonread::Pull in(text);
  if (!in.begin_object()) return std::nullopt;
  FrameHead h;
  std::string_view key;
  for (;;) {
    auto more = in.next_key(key);
    if (!more) return std::nullopt;
    if (!*more) break;
    if (key == "kind" || key == "tseq") {
      if (in.null()) continue;
      if (!(key == "kind" ? in.read(h.kind) : in.read(h.tseq))) return std::nullopt;
      continue;
    }
    auto raw = in.skip();
    if (!raw) return std::nullopt;
    // Copied so that the result does not depend on the caller's text staying alive.
    if (key == "event") h.event = std::string(*raw);
  }
  // A missing or null kind or tseq leaves the empty or zero start value and is refused here, so a
  // returned head has both set.
  if (!in.finish() || h.kind.empty() || h.tseq == 0) return std::nullopt;
  return h;
}

// Copies without checking the kind, so the caller picks the function that fits the frame. Members
// the frame lacked arrive with their defaults.
ServerTeamSuggestionResult team_suggestion_result(const InboundFrame& f) {
  ServerTeamSuggestionResult r;
  r.kind = f.kind;
  r.task_id = f.task_id;
  r.result = f.result;
  r.error = f.error;
  r.usage = f.usage;
  return r;
}

ServerAgentBriefResult agent_brief_result(const InboundFrame& f) {
  ServerAgentBriefResult r;
  r.kind = f.kind;
  r.task_id = f.task_id;
  r.brief = f.brief;
  r.error = f.error;
  return r;
}

ServerVerifyResult verify_result(const InboundFrame& f) {
  ServerVerifyResult r;
  r.kind = f.kind;
  r.task_id = f.task_id;
  r.outcome = f.outcome;
  // Stays optional, so a result without an exit code is not mistaken for one that exited with 0.
  r.exit_code = f.exit_code;
  r.duration_ms = f.duration_ms;
  r.output_tail = f.output_tail;
  return r;
}

// Can fail, unlike the other conversions, because the operations were kept as text until now. The
// first one that cannot be read fails the whole result, and no partial list is returned.
Result<ServerMemorySuggestions> memory_suggestions(const InboundFrame& f) {
  ServerMemorySuggestions m;
  for (const auto& raw : f.operations) {
    auto v = wire::parse_frame(raw);
    if (!v) return fail(v.error().wrap("memory suggestions: operation"));
    auto op = read_server_consolidation_op(*v);
    if (!op) return fail(op.error().wrap("memory suggestions"));
    m.operations.push_back(std::move(*op));
  }
  m.key_items = f.key_items;
  m.kind = f.kind;
  m.task_id = f.task_id;
  m.items = f.items;
  m.error = f.error;
  return m;
}

}  // namespace morvalix::contract
