// The tab service's agent of one scope, as the web flow driver sees it.
#pragma once

#include <string>
#include <utility>

#include "server/internal/browser/browser.h"
#include "server/internal/flows/web/web.h"

namespace morvalix::flows::web {

// Forwards the four tab calls unchanged to the browser agent it holds by value, so the driver can
// work against the Agent interface alone. Results and errors come back as the browser agent gives
// them; turning those errors into flow error codes is left to the driver and to the function that
// opens it.
class BrowserAgent final : public Agent {
 public:
  explicit BrowserAgent(browser::Agent agent) : agent_(std::move(agent)) {}
  Result<browser::model::Tab> Open(const Context& ctx, const std::string& url) override {
    return agent_.Open(ctx, url);
  }
  Result<void> Navigate(const Context& ctx, const std::string& tab, const browser::Navigation& n) override {
    return agent_.Navigate(ctx, tab, n);
  }
  Result<void> Viewport(const Context& ctx, const std::string& tab, const browser::Viewport& v) override {
    return agent_.Viewport(ctx, tab, v);
  }
  Result<void> WithPage(const Context& ctx, const std::string& tab, const std::string& action,
                        const PageFunction& fn) override {
    return agent_.WithPage(ctx, tab, action, fn);
  }

 private:
  browser::Agent agent_;
};

}  // namespace morvalix::flows::web
