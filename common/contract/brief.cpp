/*
 * Turns the team-suggestion and agent-brief records into structs and back into JSON. Most readers
 * pull members through an ObjectReader and hand out the struct only once finish() succeeds, so
 * values read before that are provisional. Writers append to the caller's json::Writer; the ones
 * that splice in stored JSON text compact it first and can fail, the others return void. A Brief
 * has three readers: read_brief for the exact form, read_brief_loose, which keeps what it can, and
 * read_brief_strict, which refuses unknown members. Each has its own item reader, so a change to
 * one form leaves the others alone.
 */
#include "common/contract/brief.h"

#include <algorithm>

#include "common/contract/payloads.h"
#include "common/contract/wire.h"

namespace morvalix::contract {

using jsonread::Null;
using jsonread::ObjectReader;
using jsonread::Strings;
using jsonread::Unknown;

// An empty effort passes, since only the exact text "ultra" is refused. cid and input play no
// part.
bool TeamSuggest::valid() const {
  return !task_id.empty() && !provider.empty() && !model.empty() && effort != "ultra";
}

// cid is not read here, so a record written with a cid and read back compares unequal to the
// original.
Result<TeamSuggest> read_team_suggest(const json::Ordered& v) {
  ObjectReader r(v, "team.suggest", Unknown::ignore);
  TeamSuggest t;
  t.task_id = r.req<std::string>("task_id");
  t.provider = r.req<std::string>("provider");
  t.model = r.req<std::string>("model");
  t.effort = r.req<std::string>("effort");
  // null is a value here: only a missing input is refused.
  if (const json::Ordered* in = r.find("input")) {
    // The document is kept as JSON text and its shape is not checked. An explicit null becomes the
    // text null, which is also the field's default, so only the error below tells a missing input
    // from a null one.
    t.input = json::encode(*in, false);
  } else {
    r.fail("input", Error("missing"));
  }
  if (auto d = r.finish(); !d) return fail(d.error());
  return t;
}

Result<void> write(json::Writer& w, const TeamSuggest& v) {
  // Empty text is not JSON, so it is written as null. Compacting comes before begin_object so that
  // a failure leaves the writer untouched; encode_command reports that error without having to
  // undo half an object.
  auto input = jsonread::compact(v.input.empty() ? std::string_view("null") : std::string_view(v.input));
  if (!input) return fail(input.error().wrap("write team.suggest: input"));
  w.begin_object();
  if (!v.cid.empty()) w.member("cid", v.cid);
  w.member("kind", "team.suggest").member("task_id", v.task_id).member("provider", v.provider);
  w.member("model", v.model).member("effort", v.effort);
  w.key("input").raw(*input);
  w.end_object();
  return {};
}

void write(json::Writer& w, const AnalysisUsage& u) {
  w.begin_object();
  w.key("input_tokens");
  u.input_tokens ? w.unsigned_integer(*u.input_tokens) : w.null();
  w.key("output_tokens");
  u.output_tokens ? w.unsigned_integer(*u.output_tokens) : w.null();
  w.key("cost_usd");
  // The cast is needed because both arms of the conditional must be void when one of them is. An
  // unknown figure is written as null and so stays distinct from a real 0.
  u.cost_usd ? write_number(w, *u.cost_usd) : (void)w.null();
  w.end_object();
}

Result<AnalysisUsage> read_analysis_usage(const json::Ordered& v) {
  ObjectReader r(v, "usage", Unknown::ignore);
  AnalysisUsage u;
  u.input_tokens = r.opt<std::uint64_t>("input_tokens");
  u.output_tokens = r.opt<std::uint64_t>("output_tokens");
  u.cost_usd = r.opt<double>("cost_usd");
  if (auto d = r.finish(); !d) return fail(d.error());
  return u;
}

// Writes members only, so the caller must have opened the object and must close it. The result is
// compacted after its key is already out; on an error the caller has to drop what the writer
// holds.
Result<void> write_members(json::Writer& w, const TeamSuggestionResult& v) {
  w.member("task_id", v.task_id);
  w.key("result");
  if (v.result) {
    auto c = jsonread::compact(*v.result, false);
    if (!c) return fail(c.error().wrap("write team.suggestion.result: result"));
    w.raw(*c);
  } else {
    w.null();
  }
  w.key("error");
  v.error ? w.string(*v.error) : w.null();
  write(w.key("usage"), v.usage);
  return {};
}

// Unlike the runner's form above, absent parts are left out instead of written as null: an empty
// result or error and a tseq of 0 produce no member. A result holding the text null is not empty,
// so it still appears as null.
Result<void> write(json::Writer& w, const ServerTeamSuggestionResult& v) {
  std::string result;
  if (!v.result.empty()) {
    auto c = jsonread::compact(v.result);
    if (!c) return fail(c.error().wrap("write team suggestion result"));
    result = std::move(*c);
  }
  w.begin_object();
  if (v.tseq != 0) w.key("tseq").unsigned_integer(v.tseq);
  w.member("kind", v.kind).member("task_id", v.task_id);
  if (!result.empty()) w.key("result").raw(result);
  if (!v.error.empty()) w.member("error", v.error);
  write(w.key("usage"), v.usage);
  w.end_object();
  return {};
}

std::string_view name(Speaker s) { return s == Speaker::user ? "user" : "assistant"; }

namespace {

Result<TranscriptMessage> read_message(const json::Ordered& v) {
  ObjectReader r(v, "message", Unknown::ignore);
  TranscriptMessage m;
  m.message_id = r.req<std::string>("message_id");
  const std::string role = r.req<std::string>("role");
  m.text = r.req<std::string>("text");
  // The role is checked only if all three members were read. Otherwise a missing role would also
  // be reported as an unknown empty value.
  if (r.ok()) {
    if (role == "user") {
      m.role = Speaker::user;
    } else if (role == "assistant") {
      m.role = Speaker::assistant;
    } else {
      r.fail("role", Error("unknown value " + wire::quoted(role)));
    }
  }
  if (auto d = r.finish(); !d) return fail(d.error());
  return m;
}

void write_item(json::Writer& w, const BriefItem& i) {
  w.begin_object().member("text", i.text);
  wire::strings_member(w, "sources", i.sources);
  w.end_object();
}

// An empty list still writes its key, with [] as the value.
void write_items(json::Writer& w, std::string_view key, const std::vector<BriefItem>& items) {
  w.key(key).begin_array();
  for (const auto& i : items) write_item(w, i);
  w.end_array();
}

}  // namespace

Result<AgentBrief> read_agent_brief(const json::Ordered& v) {
  ObjectReader r(v, "agent.brief", Unknown::ignore);
  AgentBrief b;
  b.task_id = r.req<std::string>("task_id");
  b.provider = r.req<std::string>("provider");
  b.model = r.opt<std::string>("model");
  // The explicit lookup makes a missing transcript an error, while an empty array is a valid
  // transcript with no messages. The value_or below only supplies a placeholder, as finish()
  // decides whether the record stands.
  if (!r.find("transcript")) {
    r.fail("transcript", Error("missing"));
  } else {
    b.transcript = r.records("transcript", read_message).value_or(std::vector<TranscriptMessage>{});
  }
  if (auto d = r.finish(); !d) return fail(d.error());
  return b;
}

void write(json::Writer& w, const AgentBrief& v) {
  w.begin_object();
  if (!v.cid.empty()) w.member("cid", v.cid);
  w.member("kind", "agent.brief").member("task_id", v.task_id).member("provider", v.provider);
  // A model that is present but empty is dropped just like an absent one, so an empty string comes
  // back from read_agent_brief as no model.
  if (v.model && !v.model->empty()) w.member("model", *v.model);
  w.key("transcript").begin_array();
  for (const auto& m : v.transcript) {
    w.begin_object().member("message_id", m.message_id).member("role", name(m.role)).member("text", m.text).end_object();
  }
  w.end_array();
  w.end_object();
}

void write(json::Writer& w, const Brief& b) {
  w.begin_object();
  write_item(w.key("goal"), b.goal);
  write_items(w, "decisions", b.decisions);
  write_items(w, "out_of_scope", b.out_of_scope);
  write_items(w, "open_questions", b.open_questions);
  w.end_object();
}

namespace {
// Both members are required here, whereas strict_item fills in an absent one.
Result<BriefItem> read_exact_item(const json::Ordered& v) {
  ObjectReader r(v, "item", Unknown::ignore);
  BriefItem i;
  i.text = r.req<std::string>("text");
  i.sources = r.req<Strings>("sources");
  if (auto d = r.finish(); !d) return fail(d.error());
  return i;
}
}  // namespace

Result<Brief> read_brief(const json::Ordered& v) {
  ObjectReader r(v, "brief", Unknown::ignore);
  Brief b;
  // A null goal is refused. The branch below adds its own error only when the key is absent
  // altogether, so a goal that is there but malformed is not called missing.
  if (auto g = r.record("goal", read_exact_item, Null::refuse)) {
    b.goal = std::move(*g);
  } else if (!r.find("goal")) {
    r.fail("goal", Error("missing"));
  }
  b.decisions = r.records("decisions", read_exact_item).value_or(std::vector<BriefItem>{});
  b.out_of_scope = r.records("out_of_scope", read_exact_item).value_or(std::vector<BriefItem>{});
  b.open_questions = r.records("open_questions", read_exact_item).value_or(std::vector<BriefItem>{});
  if (auto d = r.finish(); !d) return fail(d.error());
  return b;
}

Result<BriefItem> read_brief_item(const json::Ordered& v) {
  if (v.is_array()) {
    // The size is tested first because v[0] may only be read when the element exists. ["Ship it",
    // ["m1"]] gives the text "Ship it" with one source; an array of one or three elements is
    // refused.
    if (v.size() != 2 || !v[0].is_string()) return fail(Error("brief item: want [text, sources]"));
    auto sources = jsonread::convert<Strings>(v[1]);
    if (!sources) return fail(sources.error().wrap("brief item: sources"));
    return BriefItem{v[0].get<std::string>(), std::move(*sources)};
  }
  ObjectReader r(v, "brief item", Unknown::ignore);
  BriefItem i;
  i.text = r.req<std::string>("text");
  i.sources = r.req<Strings>("sources");
  if (auto d = r.finish(); !d) return fail(d.error());
  return i;
}

namespace {

// Collects the first problem of a forgiving read and lets the read go on.
class LooseRead {
 public:
  // Later problems are dropped, so the reported one follows the order of the input. where is a
  // path such as decisions[2].sources[0].
  void note(std::string where, std::string_view want, const json::Ordered& got) {
    if (!first_) first_ = Error(where + ": want " + std::string(want) + ", got " + std::string(jsonread::type_name(got)));
  }
  Result<void> result() const {
    if (first_) return fail(first_->wrap("brief"));
    return {};
  }

 private:
  std::optional<Error> first_;
};

// Fills out in place: a null item, a null member or one of the wrong type leaves the value already
// there.
void loose_item(const json::Ordered& v, const std::string& where, BriefItem& out, LooseRead& rd) {
  if (v.is_null()) return;
  if (!v.is_object()) return rd.note(where, "object", v);
  for (const auto& [key, val] : v.items()) {
    if (val.is_null()) continue;
    if (key == "text") {
      if (val.is_string()) {
        out.text = val.get<std::string>();
      } else {
        rd.note(where + ".text", "string", val);
      }
    } else if (key == "sources") {
      if (!val.is_array()) {
        rd.note(where + ".sources", "array", val);
        continue;
      }
      // Cleared only once the value is known to be an array, so a mistyped sources keeps the
      // earlier list. Null entries are dropped without a note: ["a", null, 3] yields just "a" and
      // notes sources[2].
      out.sources.clear();
      for (std::size_t i = 0; i < val.size(); ++i) {
        if (val[i].is_string()) {
          out.sources.push_back(val[i].get<std::string>());
        } else if (!val[i].is_null()) {
          rd.note(where + ".sources[" + std::to_string(i) + "]", "string", val[i]);
        }
      }
    }
  }
}

// Each entry yields an item, even a null or mistyped one, so positions match the input: [null, 5]
// gives two empty items and a note for index 1.
void loose_list(const json::Ordered& v, const std::string& key, std::vector<BriefItem>& out, LooseRead& rd) {
  if (!v.is_array()) return rd.note(key, "array", v);
  out.clear();
  for (std::size_t i = 0; i < v.size(); ++i) {
    BriefItem item;
    loose_item(v[i], key + "[" + std::to_string(i) + "]", item, rd);
    out.push_back(std::move(item));
  }
}

// A null item reads as an empty one. Unknown::refuse is repeated here because the reader of the
// outer brief judges only its own members.
Result<BriefItem> strict_item(const json::Ordered& v) {
  if (v.is_null()) return BriefItem{};
  ObjectReader r(v, "", Unknown::refuse);
  BriefItem i;
  i.text = r.opt<std::string>("text").value_or("");
  i.sources = r.opt<Strings>("sources").value_or(Strings{});
  if (auto d = r.finish(); !d) return fail(d.error());
  return i;
}

}  // namespace

// out is not reset, so members absent from v keep what the caller passed in; start from a fresh
// Brief to avoid mixing two. A null document succeeds and changes nothing. On an error out may
// still hold usable parts.
Result<void> read_brief_loose(const json::Ordered& v, Brief& out) {
  LooseRead rd;
  if (v.is_null()) return {};
  if (!v.is_object()) {
    rd.note("value", "object", v);
    return rd.result();
  }
  for (const auto& [key, val] : v.items()) {
    if (val.is_null()) continue;
    if (key == "goal") {
      loose_item(val, key, out.goal, rd);
    } else if (key == "decisions") {
      loose_list(val, key, out.decisions, rd);
    } else if (key == "out_of_scope") {
      loose_list(val, key, out.out_of_scope, rd);
    } else if (key == "open_questions") {
      loose_list(val, key, out.open_questions, rd);
    }
  }
  return rd.result();
}

Result<Brief> read_brief_strict(const json::Ordered& v) {
  ObjectReader r(v, "brief", Unknown::refuse);
  Brief b;
  b.goal = r.record("goal", strict_item).value_or(BriefItem{});
  // Null::absent lets a null list read as an empty one, and value_or does the same for a list that
  // is not there.
  b.decisions = r.records("decisions", strict_item, Null::absent).value_or(std::vector<BriefItem>{});
  b.out_of_scope = r.records("out_of_scope", strict_item, Null::absent).value_or(std::vector<BriefItem>{});
  b.open_questions = r.records("open_questions", strict_item, Null::absent).value_or(std::vector<BriefItem>{});
  if (auto d = r.finish(); !d) return fail(d.error());
  return b;
}

// Writes members into an object the caller has opened. Nothing can fail, because the brief is a
// struct and not raw text to be compacted.
void write_members(json::Writer& w, const AgentBriefResult& v) {
  w.member("task_id", v.task_id);
  if (v.brief) write(w.key("brief"), *v.brief);
  wire::opt_member(w, "error", v.error);
}

// As with the server's team suggestion, the raw text is compacted before the object is opened, so
// an error writes nothing.
Result<void> write(json::Writer& w, const ServerAgentBriefResult& v) {
  std::string brief;
  if (!v.brief.empty()) {
    auto c = jsonread::compact(v.brief);
    if (!c) return fail(c.error().wrap("write agent brief result"));
    brief = std::move(*c);
  }
  w.begin_object();
  if (v.tseq != 0) w.key("tseq").unsigned_integer(v.tseq);
  w.member("kind", v.kind).member("task_id", v.task_id);
  if (!brief.empty()) w.key("brief").raw(brief);
  if (!v.error.empty()) w.member("error", v.error);
  w.end_object();
  return {};
}

}  // namespace morvalix::contract
