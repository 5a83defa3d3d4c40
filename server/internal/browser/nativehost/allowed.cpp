// The server's table of DevTools methods a guest may be sent. The desktop
// checks the same table again, more strictly.
#include <algorithm>
#include <array>

#include "server/internal/browser/nativehost/nativehost.h"

namespace morvalix::browser::nativehost {

namespace {

constexpr std::array<std::string_view, 18> kFree = {
    "Page.enable",          "DOM.enable",           "Runtime.enable",          "Inspector.enable",
    "Accessibility.enable", "DOM.getDocument",      "DOM.getBoxModel",         "DOM.resolveNode",
    "DOM.describeNode",     "Page.bringToFront",    "Page.startScreencast",    "Page.stopScreencast",
    "Page.screencastFrameAck", "Page.captureScreenshot", "Page.getLayoutMetrics", "Page.getNavigationHistory",
    "Runtime.releaseObject", "Accessibility.getFullAXTree"};

// Methods that act on the page: only under a current admission.
constexpr std::array<std::string_view, 12> kAct = {
    "DOM.focus",           "DOM.scrollIntoViewIfNeeded", "Page.reload",           "Page.navigate",
    "Page.navigateToHistoryEntry", "Input.insertText",   "Input.dispatchKeyEvent", "Input.dispatchMouseEvent",
    "Runtime.evaluate",    "Runtime.callFunctionOn",     "Emulation.setDeviceMetricsOverride",
    "Emulation.setTouchEmulationEnabled"};

template <std::size_t N>
bool in(const std::array<std::string_view, N>& table, std::string_view method) {
  return std::find(table.begin(), table.end(), method) != table.end();
}

bool positive_integer(const json::Value& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() > 0;
  if (v.is_number_integer()) return v.get<std::int64_t>() > 0;
  return false;
}

// Where a guest may be sent: the web, inline data and the blank page.
bool navigable(const json::Value& params) {
  auto url = params.find("url");
  if (url == params.end() || !url->is_string()) return false;
  const auto& u = url->get_ref<const std::string&>();
  return u.starts_with("https://") || u.starts_with("http://") || u.starts_with("data:") || u == "about:blank";
}

}  // namespace

Result<void> Allowed(std::string_view method, const json::Value* params, bool admitted) {
  static const json::Value kNone = json::Value::object();
  const json::Value& p = params && !params->is_null() ? *params : kNone;
  if (!p.is_object()) return fail(ErrInvalidRequest);
  // A guest is one page: nothing may reach another target, session or
  // browser context through it.
  for (const char* key : {"targetId", "sessionId", "browserContextId"}) {
    auto it = p.find(key);
    if (it == p.end()) continue;
    const bool frame_ack = std::string_view(key) == "sessionId" && method == "Page.screencastFrameAck";
    if (!frame_ack || !positive_integer(*it)) return fail(ErrCommandForbidden);
  }
  if (in(kFree, method)) return {};
  if (!in(kAct, method)) return fail(ErrCommandForbidden);
  if (!admitted) return fail(ErrAdmissionRequired);
  if (method == "Page.navigate" && !navigable(p)) return fail(ErrInvalidRequest);
  return {};
}

}  // namespace morvalix::browser::nativehost
