// For tests of the browser tools: a tool::Browser whose every page operation
// is refused unless a test sets its function; the tab list is a plain member.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "server/internal/mcp/tool/tool.h"

namespace morvalix::mcp::browser::stub {

namespace web = ::morvalix::browser;

// The refusal for operations that return no value. Its text differs from the tools' own errors, so
// a test that reaches an operation it did not set up fails with a recognisable message.
inline morvalix::Result<void> unused() { return fail(Error("stub: not expected")); }

// Tests fill the public members and hand the object to a tool as its tool::Browser. Members in
// lower case hold the behaviour or data, and the overrides of the same name in upper case forward
// to them. There is no locking, so a test must not change members while another thread is using
// the stub.
class Browser : public tool::Browser {
 public:
  std::vector<web::model::Tab> tabs;
  // Stands for one pending page change; PageChanged consumes it, so a test sets it again for a
  // second report.
  bool changed = false;
  // An empty std::function counts as not set. Each override tests for that before calling, because
  // calling an empty one throws std::bad_function_call.
  std::function<morvalix::Result<void>(const morvalix::Context&, const std::string&, const web::page::Click&)> click;
  std::function<morvalix::Result<web::model::Tab>(const morvalix::Context&, const std::string&)> open;
  std::function<morvalix::Result<void>(const morvalix::Context&, const std::string&, const web::Navigation&)> navigate;
  std::function<morvalix::Result<std::string>(const morvalix::Context&, const std::string&, const web::page::SnapshotOptions&)>
      snapshot;
  std::function<morvalix::Result<web::Shot>(const morvalix::Context&, const std::string&, const web::page::ShotOptions&)>
      screenshot;
  std::function<morvalix::Result<void>(const morvalix::Context&, const std::string&, const web::WaitFor&)> wait;
  std::function<morvalix::Result<void>(const morvalix::Context&, const std::string&, const web::Viewport&)> viewport;
  std::function<morvalix::Result<void>(const morvalix::Context&, const std::string&, const web::page::Typing&)> type;
  std::function<morvalix::Result<void>(const morvalix::Context&, const std::string&, const std::string&)> press;
  std::function<morvalix::Result<void>(const morvalix::Context&, const std::string&, const web::page::Selection&)> select;
  // What the next Effects call returns. The list is handed over once, so it must be filled again
  // before a second click that should report something.
  std::vector<web::model::Intent> effects;
  std::vector<web::page::ConsoleEntry> console;

  morvalix::Result<void> Click(const morvalix::Context& c, const std::string& t, const web::page::Click& k) override {
    return click ? click(c, t, k) : unused();
  }
  morvalix::Result<std::vector<web::page::ConsoleEntry>> Console(const morvalix::Context&, const std::string&,
                                                                 const std::string& level,
                                                                 const std::string& grep) override {
    std::vector<web::page::ConsoleEntry> out;
    for (const auto& e : console) {
      // An empty level lets every level through, and an empty grep matches every text because
      // find("") returns 0. Otherwise level must be equal and grep must occur as a plain,
      // case-sensitive substring: level "error" with grep "net" keeps an error "net down" but
      // drops a warning with the same text.
      if ((level.empty() || e.level == level) && e.text.find(grep) != std::string::npos) out.push_back(e);
    }
    return out;
  }
  morvalix::Result<web::model::Intent> Detect(const morvalix::Context&, const std::string&, const std::string&) override {
    // Detection has no function member to set, so it is refused in every test that uses this class
    // as it stands.
    return fail(Error("stub: not expected"));
  }
  morvalix::Result<web::model::Intent> DetectClick(const morvalix::Context&, const std::string&, double, double) override {
    return fail(Error("stub: not expected"));
  }
  morvalix::Result<std::vector<web::model::Intent>> Effects(const std::string&) override {
    // The exchange leaves an empty list behind, so effects of one click do not show up again in
    // the answer to the next. The tab id is ignored: one list serves all tabs.
    return std::exchange(effects, {});
  }
  morvalix::Result<void> Navigate(const morvalix::Context& c, const std::string& t, const web::Navigation& n) override {
    return navigate ? navigate(c, t, n) : unused();
  }
  morvalix::Result<web::model::Tab> Open(const morvalix::Context& c, const std::string& url) override {
    // Written as an if because unused() gives a Result<void>, which is not the type returned here;
    // the same holds for Screenshot and Snapshot.
    if (open) return open(c, url);
    return fail(Error("stub: not expected"));
  }
  // Reading clears the flag, which is what lets a change be reported a single time.
  bool PageChanged() override { return std::exchange(changed, false); }
  morvalix::Result<void> Press(const morvalix::Context& c, const std::string& t, const std::string& k) override {
    return press ? press(c, t, k) : unused();
  }
  morvalix::Result<web::Shot> Screenshot(const morvalix::Context& c, const std::string& t,
                                         const web::page::ShotOptions& o) override {
    if (screenshot) return screenshot(c, t, o);
    return fail(Error("stub: not expected"));
  }
  morvalix::Result<void> Select(const morvalix::Context& c, const std::string& t, const web::page::Selection& s) override {
    return select ? select(c, t, s) : unused();
  }
  morvalix::Result<std::string> Snapshot(const morvalix::Context& c, const std::string& t,
                                         const web::page::SnapshotOptions& o) override {
    if (snapshot) return snapshot(c, t, o);
    return fail(Error("stub: not expected"));
  }
  // Returns a copy, so a caller's list does not follow later edits to the member.
  std::vector<web::model::Tab> Tabs() override { return tabs; }
  morvalix::Result<void> Type(const morvalix::Context& c, const std::string& t, const web::page::Typing& y) override {
    return type ? type(c, t, y) : unused();
  }
  morvalix::Result<void> Viewport(const morvalix::Context& c, const std::string& t, const web::Viewport& v) override {
    return viewport ? viewport(c, t, v) : unused();
  }
  morvalix::Result<void> Wait(const morvalix::Context& c, const std::string& t, const web::WaitFor& w) override {
    return wait ? wait(c, t, w) : unused();
  }
};

}  // namespace morvalix::mcp::browser::stub
