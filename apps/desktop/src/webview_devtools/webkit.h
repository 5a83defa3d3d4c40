// The DevTools methods a WebKitGTK view answers, through WebKit's own calls:
// "Page.captureScreenshot" takes a snapshot of the visible part as a PNG (a
// JPEG when "format" is "jpeg", of "quality" 0 to 100, 80 unless given),
// "Runtime.evaluate" runs the expression in the page's main world (as the
// user agent, so the page's script policy does not apply) and answers in the
// DevTools form. Main thread only.
#pragma once

#include <functional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "apps/desktop/src/webview_devtools/pending.h"

typedef struct _WebKitWebView WebKitWebView;

namespace morvalix::desktop::webview_devtools {

// Starts the method; `done` gets its result later, on the main thread. A
// method the view does not answer, or bad params: "cef_protocol_error" now.
Result<void> send(WebKitWebView* view, std::string_view method, const nlohmann::json& params,
                  std::function<void(Reply)> done);

}  // namespace morvalix::desktop::webview_devtools
