/*
 * Writes specs and account statuses as JSON and looks integrations up by id. The Spec writer gets
 * its content from spec_members, which writes both field lists through the Field writer, so a view
 * that adds its own members shares the same form.
 */
#include "server/internal/staff/integration/integration.h"

#include <algorithm>

namespace morvalix::staff::integration {

namespace {

void fields(json::Writer& w, const std::vector<Field>& list) {
  w.begin_array();
  for (const auto& f : list) write_json(w, f);
  w.end_array();
}

void text_if_set(json::Writer& w, std::string_view key, const std::string& v) {
  if (!v.empty()) w.member(key, v);
}

}  // namespace

void write_json(json::Writer& w, const Field& f) {
  w.begin_object().member("key", f.Key).member("type", f.Type).member("required", f.Required);
  if (!f.Options.empty()) {
    w.key("options").begin_array();
    for (const auto& o : f.Options) w.string(o);
    w.end_array();
  }
  w.end_object();
}

// The caller must have opened the object and must close it; both lists are written even when
// empty, as [].
void spec_members(json::Writer& w, const Spec& s) {
  w.member("id", s.ID).member("kind", s.Kind).key("agent");
  fields(w, s.Agent);
  w.key("account");
  fields(w, s.Account);
}

void write_json(json::Writer& w, const Spec& s) {
  w.begin_object();
  spec_members(w, s);
  w.end_object();
}

void write_json(json::Writer& w, const Status& s) {
  w.begin_object().member("connected", s.Connected);
  text_if_set(w, "account", s.Account);
  text_if_set(w, "next", s.Next);
  text_if_set(w, "url", s.URL);
  w.end_object();
}

Registry::Registry(std::vector<std::shared_ptr<Integration>> list) : list_(std::move(list)) {
  // Get calls Spec() on the entries without a null check, so no null may stay in the list.
  std::erase(list_, nullptr);
}

Integration* Registry::Get(std::string_view id) const {
  for (const auto& i : list_) {
    // Ids match exactly, case included; a later entry with a taken id is reached only through
    // All().
    if (i->Spec().ID == id) return i.get();
  }
  return nullptr;
}

}  // namespace morvalix::staff::integration
