/*
 * Judges which addresses a guest page may load and how a DevTools method may run, from the
 * arguments alone and with no state. classify checks the params first, then settles the two
 * methods that have rules of their own, then searches the two tables. A name found in neither is
 * forbidden, so a method stays refused until it is listed.
 */
#include "apps/desktop/src/native_browser/policy/policy.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "apps/desktop/src/shell/shell.h"
#include "common/url/url.h"

namespace morvalix::desktop::native_browser::policy {

bool page_url(std::string_view text) {
  // Checked before parsing, so an oversized text costs no parse.
  if (text.size() > kMaxPageURL) return false;
  auto u = url::parse(text);
  if (!u) return false;
  if (!u->username.empty() || !u->password.empty()) return false;
  if (u->scheme == "http" || u->scheme == "https") {
    if (!u->has_host || u->host.empty()) return false;
    // Final dots do not change which host is meant, so they are dropped before the comparison:
    // "x.test.." is compared as "x.test". Otherwise one of the shell's hosts would pass with a dot
    // added.
    std::string host = u->host;
    while (!host.empty() && host.back() == '.') host.pop_back();
    return std::ranges::none_of(shell::kHttpHosts, [&](std::string_view own) { return host == own; });
  }
  if (u->scheme == "data") return true;
  // The blank page as written, nothing that only reads like it.
  if (u->scheme == "about") return text == "about:blank";
  return false;
}

namespace {

// The count must match the entries. A larger one would pad the table with empty names, and an
// empty method would then be free.
constexpr std::array<std::string_view, 17> kFree = {
    "Page.enable",          "DOM.enable",          "Runtime.enable",         "Inspector.enable",
    "Accessibility.enable", "DOM.getDocument",     "DOM.getBoxModel",        "DOM.resolveNode",
    "DOM.describeNode",     "Page.startScreencast", "Page.stopScreencast",   "Page.screencastFrameAck",
    "Page.captureScreenshot", "Page.getLayoutMetrics", "Page.getNavigationHistory", "Runtime.releaseObject",
    "Accessibility.getFullAXTree",
};

constexpr std::array<std::string_view, 11> kAct = {
    "DOM.focus",
    "DOM.scrollIntoViewIfNeeded",
    "Page.reload",
    "Page.navigateToHistoryEntry",
    "Input.insertText",
    "Input.dispatchKeyEvent",
    "Input.dispatchMouseEvent",
    "Runtime.evaluate",
    "Runtime.callFunctionOn",
    "Emulation.setDeviceMetricsOverride",
    "Emulation.setTouchEmulationEnabled",
};

constexpr std::string_view kFront = "Page.bringToFront";
constexpr std::string_view kNavigate = "Page.navigate";
constexpr std::string_view kFrameAck = "Page.screencastFrameAck";

bool listed(std::span<const std::string_view> table, std::string_view method) {
  return std::ranges::find(table, method) != table.end();
}

}  // namespace

Result<Method> classify(std::string_view method, const json::Value& params) {
  // Must come first: an array or null has no members to find, so it would pass the member checks
  // below.
  if (!params.is_object()) return fail(ErrInvalidRequest);
  if (params.contains("targetId") || params.contains("browserContextId")) return fail(ErrForbidden);
  if (auto s = params.find("sessionId"); s != params.end()) {
    // A screencast frame is acknowledged by the number the browser gave it;
    // anything else naming a session would reach one that is not the guest's.
    const bool frame_number = s->is_number_unsigned() && s->get<std::uint64_t>() > 0;
    if (method != kFrameAck || !frame_number) return fail(ErrForbidden);
  }
  if (method == kFront) return Method::front;
  if (method == kNavigate) {
    auto u = params.find("url");
    // The order matters: get_ref throws on a value that is not a string, so the type is tested
    // before it.
    if (u == params.end() || !u->is_string() || !page_url(u->get_ref<const std::string&>())) {
      return fail(ErrInvalidRequest);
    }
    return Method::act;
  }
  if (listed(kFree, method)) return Method::free;
  if (listed(kAct, method)) return Method::act;
  return fail(ErrForbidden);
}

}  // namespace morvalix::desktop::native_browser::policy
