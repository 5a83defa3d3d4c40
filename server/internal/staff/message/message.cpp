/*
 * Turns the body of a chat message into a Message and carries its choices over to the run that
 * answers it. Read only parses, CheckText judges the text, and Apply changes the role start, using
 * checkTarget for the model and effort. The three are separate calls: Apply does not look at the
 * text, so a caller that wants it checked calls CheckText itself.
 */
#include "server/internal/staff/message/message.h"

#include <algorithm>

#include "common/jsonread/reader.h"
#include "common/text/text.h"
#include "server/internal/runs/errors.h"

namespace morvalix::staff::message {

Result<Message> Read(const json::Ordered& v) {
  jsonread::ObjectReader r(v, "chat message", jsonread::Unknown::ignore);
  auto str = [&r](std::string_view key) { return r.get_or<std::string>(key, "", jsonread::Null::absent); };
  Message m;
  m.Text = str("text");
  m.Provider = str("provider");
  m.Model = str("model");
  m.Effort = str("effort");
  m.TZ = str("tz");
  m.AttachmentIDs = r.get_or<jsonread::Strings>("attachment_ids", {}, jsonread::Null::absent);
  m.HistoryRefs = r.get_or<jsonread::Strings>("history_refs", {}, jsonread::Null::absent);
  // The getters hand back plain values, so a member of the wrong type is reported only here; m
  // must not be used before this check.
  if (auto done = r.finish(); !done) return fail(done.error());
  return m;
}

Result<void> CheckText(const Message& m) {
  // Trimming serves only the blank test; the length counts the text as sent, surrounding spaces
  // included.
  if (text::trim_space(m.Text).empty() || text::rune_count(m.Text) > kMaxTextChars) return fail(ErrTextInvalid);
  return {};
}

Result<void> checkTarget(const std::vector<contract::Provider>& providers, const runs::RoleStart& req) {
  if (req.Model.empty() && req.Effort.empty()) return {};
  auto p = std::ranges::find(providers, req.Provider, &contract::Provider::id);
  if (p == providers.end()) return fail(ErrModelInvalid);
  // An undecodable list reads as no models, so it fails like an unknown model.
  const auto models = p->model_list();
  // Without a model the effort is judged against the default one, and a provider that marks no
  // default fails as an unknown model.
  auto m = req.Model.empty() ? std::ranges::find(models, true, &contract::Provider::Model::is_default)
                             : std::ranges::find(models, req.Model, &contract::Provider::Model::id);
  if (m == models.end()) return fail(ErrModelInvalid);
  if (!req.Effort.empty() && std::ranges::find(m->efforts, req.Effort) == m->efforts.end()) {
    return fail(ErrEffortInvalid);
  }
  return {};
}

Result<void> Options::Apply(const Context& ctx, runs::RoleStart& req, const Message& m) const {
  const std::vector<contract::Provider> providers = Providers ? Providers() : std::vector<contract::Provider>{};
  // Naming any of the three replaces both fields, so an effort alone clears the model. The
  // provider is not copied: the lookups go by req.Provider. The fields are set before the check,
  // so a refused request keeps the new values.
  if (!m.Provider.empty() || !m.Model.empty() || !m.Effort.empty()) {
    req.Model = m.Model;
    req.Effort = m.Effort;
  }
  if (auto r = checkTarget(providers, req); !r) return r;

  if (!m.AttachmentIDs.empty()) {
    if (Files == nullptr) return fail(attachments::ErrInvalid);
    auto loaded = attachments::Load(ctx, *Files, req.ThreadID, m.AttachmentIDs);
    if (!loaded) return fail(loaded.error());
    auto p = std::ranges::find(providers, req.Provider, &contract::Provider::id);
    const std::vector<std::string> none;
    // A provider missing from the list can get this far when neither model nor effort is set; it
    // then takes no kinds, and the first attachment is refused.
    const auto& kinds = p == providers.end() ? none : p->capabilities.attachments;
    req.Attachments.clear();
    for (const auto& a : *loaded) {
      if (std::ranges::find(kinds, a.kind) == kinds.end()) return fail(runs::ErrAttachmentUnsupported);
      req.Attachments.push_back({a.id, a.name, a.mime, a.size, a.kind});
    }
    req.AttachmentIDs = m.AttachmentIDs;
  }
  req.HistoryRefs = m.HistoryRefs;
  return {};
}

}  // namespace morvalix::staff::message
