/*
 * Turns memory requests, suggestions and consolidation operations into JSON and back, and decides
 * which proposed entries are accepted. Reading comes in two strengths: the runner's readers demand
 * known names and required members, while the read_server functions take missing or null members
 * as empty and keep names as strings. Proposed items go through without_bad_keys, a strict reader
 * and then the accept functions, which drop entries one at a time; check_consolidation_ops instead
 * refuses the whole list. Readers collect failures in an ObjectReader, and its finish call decides
 * whether the filled record may be used.
 */
#include "common/contract/memory.h"

#include <algorithm>
#include <array>

#include "common/contract/wire.h"

namespace morvalix::contract {

using jsonread::Null;
using jsonread::ObjectReader;
using jsonread::Strings;
using jsonread::Unknown;

namespace {

// The position of each name is its enumerator's value: closed casts the index to the enum and name
// indexes by the enum. "fact" at index 2 reads as MemoryKind 2 and is written from it, so these
// lists and their enums must change together.
constexpr std::array<std::string_view, 4> kKinds = {"rule", "decision", "fact", "preference"};
constexpr std::array<std::string_view, 2> kScopes = {"project", "global"};
constexpr std::array<std::string_view, 2> kSources = {"user", "assistant"};
constexpr std::array<std::string_view, 3> kOps = {"add", "update", "supersede"};
// Unlike the lists above, this one has no enum behind it here. It serves as a membership test, so
// its order carries no meaning.
constexpr std::array<std::string_view, 4> kConsolidationOps = {"keep", "merge", "archive", "supersede"};

// The comparison is exact, including case. No match gives nullopt, and the caller chooses whether
// that is an error.
template <class E, std::size_t N>
std::optional<E> closed(std::string_view s, const std::array<std::string_view, N>& names) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == s) return static_cast<E>(i);
  }
  return std::nullopt;
}

// After a failure this returns the enum's zero value, which looks like a real one. It may be used
// only once finish has succeeded.
template <class E, std::size_t N>
E read_closed(ObjectReader& r, std::string_view key, const std::array<std::string_view, N>& names) {
  auto s = r.req<std::string>(key);
  // Without this test a missing or mistyped member would go on as an empty string and be reported
  // as an unknown value too.
  if (!r.ok()) return E{};
  auto v = closed<E>(s, names);
  if (!v) {
    r.fail(key, Error("unknown value " + wire::quoted(s)));
    return E{};
  }
  return *v;
}

// An absent member gives nullopt without an error, while an unknown name also gives nullopt but
// records a failure. Only the reader's state tells the two apart.
template <class E, std::size_t N>
std::optional<E> read_opt_closed(ObjectReader& r, std::string_view key, const std::array<std::string_view, N>& names) {
  auto s = r.opt<std::string>(key);
  if (!s || !r.ok()) return std::nullopt;
  auto v = closed<E>(*s, names);
  if (!v) r.fail(key, Error("unknown value " + wire::quoted(*s)));
  return v;
}

// Counts UTF-8 code points by skipping continuation bytes, those of the form 10xxxxxx. The two
// bytes C3 A9 of "é" count as one, so limits in characters do not punish non-ASCII text. The
// encoding itself is not checked.
std::size_t chars(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

bool blank(std::string_view s) { return text::trim_space(s).empty(); }

bool contains(const std::vector<std::string>& v, std::string_view s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// Keys are either absent or 5 to 12 valid keys; a subject is one valid key.
// Anything else is removed before the item is read, not held against it.
json::Ordered without_bad_keys(json::Ordered v) {
  // A value that is not an object passes through unchanged, leaving the ObjectReader to deal with
  // it.
  if (!v.is_object()) return v;
  if (v.contains("keys")) {
    const auto& k = v["keys"];
    bool ok = k.is_array() && k.size() >= kMinKeys && k.size() <= kMaxKeys;
    // The loop stops at the first bad key, and that one costs the item its whole list: the good
    // keys are not kept, since fewer could fall below the minimum.
    for (std::size_t i = 0; ok && i < k.size(); ++i) {
      ok = k[i].is_string() && valid_memory_key(k[i].get_ref<const std::string&>());
    }
    if (!ok) v.erase("keys");
  }
  if (v.contains("subject")) {
    const auto& s = v["subject"];
    // An empty subject stays, because the readers use "" for no subject anyway. The type is tested
    // first so that get_ref is reached only for strings.
    if (!s.is_string() || (!s.get_ref<const std::string&>().empty() && !valid_memory_key(s.get_ref<const std::string&>()))) {
      v.erase("subject");
    }
  }
  return v;
}

// The id, kind and text are required; status and conflicts_with fall back to empty, which is also
// how the writer leaves them out.
Result<MemoryRecord> read_record(const json::Ordered& v) {
  ObjectReader r(v, "existing", Unknown::ignore);
  MemoryRecord m;
  m.id = r.req<std::string>("id");
  m.kind = read_closed<MemoryKind>(r, "kind", kKinds);
  m.text = r.req<std::string>("text");
  m.status = r.get_or<std::string>("status", "");
  m.conflicts_with = r.get_or<Strings>("conflicts_with", {});
  if (auto d = r.finish(); !d) return fail(d.error());
  return m;
}

Result<MemoryKeyRecord> read_key_record(const json::Ordered& v) {
  ObjectReader r(v, "key_records", Unknown::ignore);
  MemoryKeyRecord k;
  k.id = r.req<std::string>("id");
  k.text = r.req<std::string>("text");
  k.revision = r.req<std::uint64_t>("revision");
  if (auto d = r.finish(); !d) return fail(d.error());
  return k;
}

}  // namespace

// The inverse of closed. There is no range check, so the value must be a real enumerator.
std::string_view name(MemoryKind v) { return kKinds[static_cast<std::size_t>(v)]; }
std::string_view name(MemoryScope v) { return kScopes[static_cast<std::size_t>(v)]; }
std::string_view name(MemorySource v) { return kSources[static_cast<std::size_t>(v)]; }
std::string_view name(MemoryOp v) { return kOps[static_cast<std::size_t>(v)]; }

bool valid_memory_key(std::string_view k) {
  // The length 3 is spelled out because the set begins with a NUL; built from the bare literal,
  // the view would be empty and nothing would be searched for. The length limit counts characters,
  // not bytes.
  return !blank(k) && chars(k) <= kMaxKeyChars && k.find_first_of(std::string_view("\0\n\r", 3)) == std::string_view::npos;
}

Result<MemorySuggest> read_memory_suggest(const json::Ordered& v) {
  ObjectReader r(v, "memory.suggest", Unknown::ignore);
  MemorySuggest m;
  // The consolidation part is not interpreted here but carried as JSON text. An explicit null is
  // treated as if the member were missing.
  if (const json::Ordered* c = r.find("consolidation"); c && !c->is_null()) m.consolidation = json::encode(*c, false);
  m.repo_rules = r.get_or<Strings>("repo_rules", {});
  m.key_records = r.records("key_records", read_key_record).value_or(std::vector<MemoryKeyRecord>{});
  m.task_id = r.req<std::string>("task_id");
  m.provider = r.req<std::string>("provider");
  m.model = r.opt<std::string>("model");
  m.transcript = r.req<std::string>("transcript");
  m.existing = r.records("existing", read_record).value_or(std::vector<MemoryRecord>{});
  if (auto d = r.finish(); !d) return fail(d.error());
  return m;
}

void write(json::Writer& w, const MemoryKeyRecord& v) {
  w.begin_object().member("id", v.id).member("text", v.text);
  w.key("revision").unsigned_integer(v.revision);
  w.end_object();
}

Result<void> write(json::Writer& w, const MemorySuggest& v) {
  std::string consolidation;
  if (v.consolidation) {
    // Compacting comes before begin_object, so text that does not parse returns an error while the
    // writer is still untouched. Done later, it would leave half an object behind.
    auto c = jsonread::compact(*v.consolidation);
    if (!c) return fail(c.error().wrap("write memory.suggest: consolidation"));
    consolidation = std::move(*c);
  }
  w.begin_object();
  if (v.consolidation) w.key("consolidation").raw(consolidation);
  if (!v.repo_rules.empty()) wire::strings_member(w, "repo_rules", v.repo_rules);
  if (!v.key_records.empty()) {
    w.key("key_records").begin_array();
    for (const auto& k : v.key_records) write(w, k);
    w.end_array();
  }
  if (!v.cid.empty()) w.member("cid", v.cid);
  w.member("kind", "memory.suggest").member("task_id", v.task_id).member("provider", v.provider);
  // A model that is set but empty is left out, just like one that is not set.
  if (v.model && !v.model->empty()) w.member("model", *v.model);
  w.member("transcript", v.transcript);
  if (!v.existing.empty()) {
    w.key("existing").begin_array();
    for (const auto& e : v.existing) {
      w.begin_object().member("id", e.id).member("kind", name(e.kind)).member("text", e.text);
      if (!e.status.empty()) w.member("status", e.status);
      if (!e.conflicts_with.empty()) wire::strings_member(w, "conflicts_with", e.conflicts_with);
      w.end_object();
    }
    w.end_array();
  }
  w.end_object();
  return {};
}

// The kind, text and scope are written unconditionally, matching what read_memory_item requires.
// The other members appear only when they hold something.
void write(json::Writer& w, const MemoryItem& v) {
  w.begin_object();
  if (!v.keys.empty()) wire::strings_member(w, "keys", v.keys);
  if (!v.subject.empty()) w.member("subject", v.subject);
  w.member("kind", name(v.kind)).member("text", v.text).member("scope", name(v.scope));
  if (v.op) w.member("op", name(*v.op));
  wire::opt_member(w, "target_id", v.target_id);
  if (v.from) w.member("from", name(*v.from));
  wire::opt_member(w, "quote", v.quote);
  if (!v.related_ids.empty()) wire::strings_member(w, "related_ids", v.related_ids);
  w.end_object();
}

void write(json::Writer& w, const MemoryKeyItem& v) {
  w.begin_object().member("id", v.id);
  if (!v.keys.empty()) wire::strings_member(w, "keys", v.keys);
  if (!v.subject.empty()) w.member("subject", v.subject);
  w.end_object();
}

Result<MemoryItem> read_memory_item(const json::Ordered& raw) {
  // The cleaning works on a copy, so the caller's value keeps its bad keys.
  const json::Ordered v = without_bad_keys(raw);
  ObjectReader r(v, "item", Unknown::ignore);
  MemoryItem m;
  m.keys = r.get_or<Strings>("keys", {});
  m.subject = r.get_or<std::string>("subject", "");
  m.kind = read_closed<MemoryKind>(r, "kind", kKinds);
  m.text = r.req<std::string>("text");
  m.scope = read_closed<MemoryScope>(r, "scope", kScopes);
  m.op = read_opt_closed<MemoryOp>(r, "op", kOps);
  m.target_id = r.opt<std::string>("target_id");
  m.from = read_opt_closed<MemorySource>(r, "from", kSources);
  m.quote = r.opt<std::string>("quote");
  m.related_ids = r.get_or<Strings>("related_ids", {});
  if (auto d = r.finish(); !d) return fail(d.error());
  return m;
}

Result<MemoryKeyItem> read_memory_key_item(const json::Ordered& raw) {
  const json::Ordered v = without_bad_keys(raw);
  ObjectReader r(v, "key item", Unknown::ignore);
  MemoryKeyItem k;
  k.id = r.req<std::string>("id");
  k.keys = r.get_or<Strings>("keys", {});
  k.subject = r.get_or<std::string>("subject", "");
  if (auto d = r.finish(); !d) return fail(d.error());
  return k;
}

// Filters proposals in order and returns those that pass. A refused item is skipped without an
// error, so one bad entry does not cost the others, and the result may be empty.
std::vector<MemoryItem> accept_memory_items(const std::vector<json::Ordered>& proposed,
                                            const std::vector<MemoryRecord>& existing,
                                            const RelatedIdsFiltered& filtered) {
  std::vector<std::string> ids;
  for (const auto& e : existing) ids.push_back(e.id);
  std::vector<MemoryItem> out;
  for (const auto& p : proposed) {
    // The limit counts accepted items, not proposed ones, so refused entries take up no room.
    if (out.size() >= kMaxMemoryItems) break;
    auto item = read_memory_item(p);
    if (!item) continue;
    MemoryItem m = std::move(*item);
    m.text = std::string(text::trim_space(m.text));
    // The speaker and the quote are optional to the reader but required here. The text is trimmed
    // before the test, so white space alone counts as empty, whereas the quote is measured and
    // kept as it came.
    if (m.text.empty() || !m.from || !m.quote || blank(*m.quote) || chars(*m.quote) > kMaxQuoteChars) continue;
    // A missing op means add. It is settled before the target is looked at, since the rules for
    // the target depend on it.
    if (!m.op) m.op = MemoryOp::add;
    if (*m.op == MemoryOp::add) {
      // An add has no target, so a supplied one is dropped rather than refused. As this happens
      // before the related ids are filtered, that id may still stay among them.
      m.target_id.reset();
    } else if (!m.target_id || !contains(ids, *m.target_id)) {
      // Update and supersede need a target among the existing records; without one the item is
      // refused.
      continue;
    }
    // The related ids are cleaned (and a clean-up reported) before the
    // speaker test, so an item that test refuses is still reported.
    std::vector<std::string> related;
    for (auto& id : m.related_ids) {
      if (related.size() >= kMaxRelatedIds) break;
      // An id stays if it exists, has not been taken already and is not the target itself. The
      // first occurrence wins and the order is kept.
      if (!contains(ids, id) || contains(related, id) || (m.target_id && id == *m.target_id)) continue;
      related.push_back(std::move(id));
    }
    // Moving strings out does not shrink m.related_ids, so its size is still the proposed count.
    // With "a" existing and no target, the list a, a, z keeps one id and reports two removed. Ids
    // past the limit count as removed too.
    const std::size_t removed = m.related_ids.size() - related.size();
    if (removed > 0 && filtered) filtered(removed, related.size());
    m.related_ids = std::move(related);
    // Items from the assistant pass only as a decision or a fact; rules and preferences have to
    // come from the user.
    if (*m.from == MemorySource::assistant && m.kind != MemoryKind::decision && m.kind != MemoryKind::fact) continue;
    out.push_back(std::move(m));
  }
  return out;
}

// Keeps a proposed entry only if its id belongs to one of the records sent for keying. An entry
// whose keys were dropped as bad still passes, with an empty list.
std::vector<MemoryKeyItem> accept_key_items(const std::vector<json::Ordered>& proposed,
                                            const std::vector<MemoryKeyRecord>& key_records) {
  std::vector<MemoryKeyItem> out;
  for (const auto& p : proposed) {
    if (out.size() >= kMaxKeyItems) break;
    auto item = read_memory_key_item(p);
    if (!item) continue;
    const bool known = std::any_of(key_records.begin(), key_records.end(),
                                   [&](const MemoryKeyRecord& k) { return k.id == item->id; });
    if (known) out.push_back(std::move(*item));
  }
  return out;
}

// All or nothing: the first operation that breaks a rule makes the whole list fail with the same
// "invalid_output" code. An empty array is valid and gives an empty result.
Result<std::vector<json::Ordered>> check_consolidation_ops(const json::Ordered& ops) {
  auto refuse = [] { return fail("invalid_output"); };
  if (!ops.is_array() || ops.size() > kMaxConsolidationOps) return refuse();
  std::vector<json::Ordered> out;
  for (const auto& op : ops) {
    if (!op.is_object()) return refuse();
    const auto o = op.find("op");
    // The int result of closed is thrown away; all that matters is whether the name is in the
    // list.
    if (o == op.end() || !o->is_string() || !closed<int>(o->get_ref<const std::string&>(), kConsolidationOps)) {
      return refuse();
    }
    const auto reason = op.find("reason");
    if (reason == op.end() || !reason->is_string() || blank(reason->get_ref<const std::string&>())) return refuse();
    const auto ids = op.find("ids");
    if (ids == op.end() || !ids->is_array() || ids->empty() || ids->size() > kMaxOpIds) return refuse();
    const auto evidence = op.find("evidence");
    if (evidence == op.end() || !evidence->is_array() || evidence->empty()) return refuse();
    // The operation is copied whole, so members not checked here, such as target or text, travel
    // on with it.
    out.push_back(op);
  }
  return out;
}

// Writes members only, so the caller must have opened the object and must close it. Operations and
// key_items vanish when empty, but items is written even as [], which lets a reader rely on it.
void write_members(json::Writer& w, const MemorySuggestions& v) {
  if (!v.operations.empty()) {
    w.key("operations").begin_array();
    for (const auto& o : v.operations) w.value(o);
    w.end_array();
  }
  if (!v.key_items.empty()) {
    w.key("key_items").begin_array();
    for (const auto& k : v.key_items) write(w, k);
    w.end_array();
  }
  w.member("task_id", v.task_id);
  w.key("items").begin_array();
  for (const auto& i : v.items) write(w, i);
  w.end_array();
  wire::opt_member(w, "error", v.error);
}

// Keeps kind, scope, op and from as strings without checking them against the name lists, so an
// unknown name does not fail the frame. A member of the wrong type still does: a kind of 1 is an
// error.
Result<ServerMemoryItem> read_server_memory_item(const json::Ordered& v) {
  ObjectReader r(v, "item", Unknown::ignore);
  ServerMemoryItem m;
  m.keys = r.get_or<Strings>("keys", {}, Null::absent);
  // Pairs each name with the field it fills, so all eight strings get the same treatment. A
  // missing or null member becomes "", and the record cannot tell that from an empty string that
  // was sent.
  for (auto [k, f] : std::initializer_list<std::pair<const char*, std::string*>>{{"subject", &m.subject},
                                                                                  {"kind", &m.kind},
                                                                                  {"text", &m.text},
                                                                                  {"scope", &m.scope},
                                                                                  {"op", &m.op},
                                                                                  {"target_id", &m.target_id},
                                                                                  {"from", &m.from},
                                                                                  {"quote", &m.quote}}) {
    *f = r.get_or<std::string>(k, "", Null::absent);
  }
  m.related_ids = r.get_or<Strings>("related_ids", {}, Null::absent);
  if (auto d = r.finish(); !d) return fail(d.error());
  return m;
}

// Does not go through without_bad_keys: keys and subject are taken as sent, without the count and
// length rules of read_memory_key_item.
Result<MemoryKeyItem> read_server_key_item(const json::Ordered& v) {
  ObjectReader r(v, "key item", Unknown::ignore);
  MemoryKeyItem k;
  k.id = r.get_or<std::string>("id", "", Null::absent);
  k.keys = r.get_or<Strings>("keys", {}, Null::absent);
  k.subject = r.get_or<std::string>("subject", "", Null::absent);
  if (auto d = r.finish(); !d) return fail(d.error());
  return k;
}

// Does not repeat the checks of check_consolidation_ops: an operation without ids, reason or
// evidence reads as one with empty fields.
Result<ServerConsolidationOp> read_server_consolidation_op(const json::Ordered& v) {
  ObjectReader r(v, "operation", Unknown::ignore);
  ServerConsolidationOp o;
  o.op = r.get_or<std::string>("op", "", Null::absent);
  o.ids = r.get_or<Strings>("ids", {}, Null::absent);
  o.target = r.get_or<std::string>("target", "", Null::absent);
  o.text = r.get_or<std::string>("text", "", Null::absent);
  o.reason = r.get_or<std::string>("reason", "", Null::absent);
  auto ev = r.records(
      "evidence",
      [](const json::Ordered& e) -> Result<ServerConsolidationEvidence> {
        // Each evidence entry has its own reader, so its failure is returned from the callback and
        // not recorded directly on the outer one.
        ObjectReader er(e, "evidence", Unknown::ignore);
        ServerConsolidationEvidence x;
        x.id = er.get_or<std::string>("id", "", Null::absent);
        x.quote = er.get_or<std::string>("quote", "", Null::absent);
        if (auto d = er.finish(); !d) return fail(d.error());
        return x;
      },
      Null::absent);
  if (ev) o.evidence = std::move(*ev);
  if (auto d = r.finish(); !d) return fail(d.error());
  return o;
}

}  // namespace morvalix::contract
