/*
 * Converts the updater's records to JSON and parsed JSON back to records. The object readers pull
 * members out of an ObjectReader and hand out a record only once its finish() reports no error, so
 * a half-filled one never leaves them. Policy and Release share one pair of helpers for the policy
 * members, which keeps the two layouts alike. Snapshot is only written, and it nests the
 * preferences and release objects through their own write_json. No state is kept between calls.
 */
#include "apps/desktop/src/updater/model.h"

#include "common/buildinfo/buildinfo.h"
#include "common/jsonread/reader.h"

namespace morvalix::desktop::updater::model {

namespace {

// The key is written even for an absent value, as null, so a record has the same members whatever
// it holds.
void optional_text(json::Writer& w, std::string_view key, const std::optional<std::string>& v) {
  w.key(key);
  if (v) {
    w.string(*v);
  } else {
    w.null();
  }
}

// The four policy members, in the order both records write them.
void policy_members(json::Writer& w, const Policy& p) {
  optional_text(w, "min_version", p.min_version);
  w.member("message_tr", p.message_tr);
  w.member("message_en", p.message_en);
  w.key("channel");
  if (p.channel) {
    w.string(channel_text(*p.channel));
  } else {
    w.null();
  }
}

// Reads the policy members of an object that may hold other members.
Policy read_policy_members(jsonread::ObjectReader& r) {
  // Errors stay in the reader: the caller must check r.finish() before it uses this policy. opt
  // takes null as none, while get_or replaces only a missing member and refuses null.
  Policy p;
  p.min_version = r.opt<std::string>("min_version");
  p.message_tr = r.get_or<std::string>("message_tr", "");
  p.message_en = r.get_or<std::string>("message_en", "");
  p.channel = r.record("channel", read_channel);
  return p;
}

}  // namespace

std::string_view channel_text(Channel c) { return c == Channel::beta ? "beta" : "stable"; }

Result<Channel> read_channel(const json::Ordered& v) {
  auto text = jsonread::convert<std::string>(v);
  if (!text) return fail(text.error());
  // The index follows the order of this list, 0 for "stable" and 1 for "beta", and the return
  // below relies on it. "Beta" matches neither and fails.
  auto i = jsonread::enum_index(*text, {"stable", "beta"});
  if (!i) return fail(i.error());
  return *i == 0 ? Channel::stable : Channel::beta;
}

Result<Preferences> read_preferences(const json::Ordered& v) {
  // The pair form goes by position: [false,"beta"] reads as automatic off on the beta channel, and
  // ["beta",true] fails at element 0.
  if (v.is_array()) {
    if (v.size() != 2) return fail(Error("preferences: want two elements").also(jsonread::ErrRecord));
    auto automatic = jsonread::convert<bool>(v[0]);
    if (!automatic) return fail(automatic.error().wrap("preferences[0]"));
    auto channel = read_channel(v[1]);
    if (!channel) return fail(channel.error().wrap("preferences[1]"));
    return Preferences{*automatic, *channel};
  }
  jsonread::ObjectReader r(v, "preferences", jsonread::Unknown::ignore);
  Preferences p;
  p.automatic = r.req<bool>("automatic");
  // A missing channel is recorded as an error here. The stable fallback below then only fills the
  // field until finish() refuses the record.
  if (!r.find("channel")) r.fail("channel", Error("missing"));
  p.channel = r.record("channel", read_channel, jsonread::Null::refuse).value_or(Channel::stable);
  if (auto done = r.finish(); !done) return fail(done.error());
  return p;
}

void write_json(json::Writer& w, const Preferences& p) {
  w.begin_object();
  w.member("automatic", p.automatic);
  w.member("channel", channel_text(p.channel));
  w.end_object();
}

Result<Policy> read_policy(const json::Ordered& v) {
  jsonread::ObjectReader r(v, "policy", jsonread::Unknown::ignore);
  Policy p = read_policy_members(r);
  if (auto done = r.finish(); !done) return fail(done.error());
  return p;
}

void write_json(json::Writer& w, const Policy& p) {
  w.begin_object();
  policy_members(w, p);
  w.end_object();
}

Result<Release> read_release(const json::Ordered& v) {
  jsonread::ObjectReader r(v, "release", jsonread::Unknown::ignore);
  Release out;
  // The same reader serves the policy and the release, because the policy's members lie flat
  // beside the release's own.
  out.policy = read_policy_members(r);
  out.mandatory = r.get_or<bool>("mandatory", false);
  out.notes_tr = r.get_or<std::string>("notes_tr", "");
  out.notes_en = r.get_or<std::string>("notes_en", "");
  out.notes = r.get_or<std::string>("notes", "");
  // A missing "items" leaves the list empty, but an explicit null is found here and refused as not
  // an array.
  if (const auto* items = r.find("items")) {
    if (items->is_array()) {
      // The elements are copied without a look at their shape, so mixed types survive a read and a
      // write.
      out.items.assign(items->begin(), items->end());
    } else {
      r.fail("items", Error("want array, got " + std::string(jsonread::type_name(*items))));
    }
  }
  if (auto done = r.finish(); !done) return fail(done.error());
  return out;
}

void write_json(json::Writer& w, const Release& r) {
  w.begin_object();
  policy_members(w, r.policy);
  w.member("mandatory", r.mandatory);
  w.member("notes_tr", r.notes_tr);
  w.member("notes_en", r.notes_en);
  w.member("notes", r.notes);
  w.key("items").begin_array();
  for (const auto& item : r.items) w.value(item);
  w.end_array();
  w.end_object();
}

std::string_view phase_text(Phase p) {
  switch (p) {
    case Phase::idle: return "idle";
    case Phase::checking: return "checking";
    case Phase::downloading: return "downloading";
    case Phase::ready: return "ready";
    case Phase::installing: return "installing";
    case Phase::installed: return "installed";
  }
  // Reached only by a value outside the enumerators.
  return "idle";
}

std::string Snapshot::running_version() { return buildinfo::Version(); }

void write_json(json::Writer& w, const Snapshot& s) {
  w.begin_object();
  w.member("enabled", s.enabled);
  w.member("history", s.history);
  w.member("current_version", s.current_version);
  // write_json puts out just the object, so the key has to come first; "release" below works the
  // same way.
  w.key("preferences");
  write_json(w, s.preferences);
  w.member("phase", phase_text(s.phase));
  optional_text(w, "version", s.version);
  w.member("required", s.required);
  w.member("busy", s.busy);
  w.member("restart_requested", s.restart_requested);
  // Counts go out as unsigned 64-bit integers, so even 18446744073709551615 keeps its digits.
  w.key("waiting_terminals").unsigned_integer(s.waiting_terminals);
  w.key("waiting_work").unsigned_integer(s.waiting_work);
  optional_text(w, "last_checked", s.last_checked);
  optional_text(w, "error", s.error);
  w.key("release");
  write_json(w, s.release);
  optional_text(w, "notes_version", s.notes_version);
  w.end_object();
}

}  // namespace morvalix::desktop::updater::model
