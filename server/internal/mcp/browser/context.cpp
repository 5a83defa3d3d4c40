/*
 * Builds the closure the page layer runs before an action, and renders browser records as marked
 * JSON. Each run picks the acted-on URL with page_url, then passes it and the intent's target
 * through Origin and allow, which lets them by or asks the user. Allowed origins collect in a set
 * that copies of the closure share. The record overloads of PageJSON encode into a Writer and end
 * in the Writer overload, which marks and cuts the text.
 */
#include "server/internal/mcp/browser/context.h"

#include <memory>
#include <set>

#include "server/internal/runs/permissions.h"

namespace morvalix::mcp::browser {

namespace {

namespace model = ::morvalix::browser::model;
namespace page = ::morvalix::browser::page;

// What the check needs of the call; copied, so the check never outlives it.
struct Caller {
  std::string run_id;
  bool full = false;
  std::shared_ptr<tool::Permissions> permissions;
  std::shared_ptr<tool::Browser> browser;
};

// The user's say for one URL: local pages and full access pass at once.
Result<void> allow(const morvalix::Context& ctx, const Caller& call, const std::string& tab, const std::string& action,
                   const std::string& url, bool always) {
  auto o = Origin(url);
  if (!o) return fail(o.error());
  if (o->local || call.full) return {};
  if (!call.permissions) return fail(ErrPermissionUnavailable);
  return call.permissions->RequestBrowser(ctx, call.run_id, runs::BrowserPermission{tab, action, o->origin, always});
}

// The URL whose origin the action acts on.
Result<std::string> page_url(const Caller& call, const std::string& tab, const std::string& action,
                             const model::Intent& intent) {
  // Navigating acts on the target, so the page being left is not asked about. Other actions use
  // the intent's current URL, and an intent with neither, such as a reload, falls back to the
  // listed URL of the tab.
  if ((action == "navigate" || action == "open") && !intent.url.empty()) return intent.url;
  if (!intent.current_url.empty()) return intent.current_url;
  if (call.browser) {
    for (const auto& t : call.browser->Tabs()) {
      if (t.id == tab) return t.url;
    }
  }
  return fail(model::ErrNotOwner);
}

}  // namespace

morvalix::Context Context(const morvalix::Context& ctx, const tool::Call& call, const std::string& tab,
                          const std::string& action) {
  // Spares asking twice within this one call; what the user allowed for the
  // thread is the run registry's to remember.
  auto memo = std::make_shared<std::set<std::string>>();
  Caller caller{call.Scope.RunID, call.Scope.Access == "full", call.Permissions, call.Browser};
  page::Permission check = [caller = std::move(caller), tab, action, memo](const morvalix::Context& c,
                                                      const model::Intent& intent) -> Result<void> {
    // Read from the context of the check, not of the build: browser_open learns its tab id only
    // after this closure exists.
    const std::string id = tab.empty() ? page::TabID(c) : tab;
    auto first = page_url(caller, id, action, intent);
    if (!first) return fail(first.error());
    const bool always = intent.download || intent.form_submit;
    // The cast gives both pointers one type, which the braced list needs.
    for (const std::string* url : {static_cast<const std::string*>(&*first), &intent.url}) {
      if (url->empty()) continue;
      auto o = Origin(*url);
      if (!o) return fail(o.error());
      const std::string key = o->origin + (always ? ":true" : ":false");
      if (memo->contains(key)) continue;
      // The key is stored only after a yes, so a refused origin is asked about again on the next
      // check.
      if (auto r = allow(c, caller, id, action, *url, always); !r) return fail(r.error());
      memo->insert(key);
      if (*first == intent.url) break;
    }
    return {};
  };
  return page::WithPermission(ctx, std::move(check));
}

std::string PageJSON(const json::Writer& encoded) { return Untrusted(encoded.str(), kPageJSONChars); }

std::string PageJSON(const model::Tab& tab) {
  json::Writer w;
  model::write_json(w, tab);
  return PageJSON(w);
}

std::string PageJSON(const std::vector<model::Tab>& tabs) {
  json::Writer w;
  w.begin_array();
  for (const auto& t : tabs) model::write_json(w, t);
  w.end_array();
  return PageJSON(w);
}

std::string PageJSON(const std::vector<model::Intent>& intents) {
  json::Writer w;
  w.begin_array();
  for (const auto& i : intents) model::write_json(w, i);
  w.end_array();
  return PageJSON(w);
}

std::string PageJSON(const std::vector<page::ConsoleEntry>& entries) {
  json::Writer w;
  w.begin_array();
  for (const auto& e : entries) w.begin_object().member("level", e.level).member("text", e.text).end_object();
  w.end_array();
  return PageJSON(w);
}

}  // namespace morvalix::mcp::browser
