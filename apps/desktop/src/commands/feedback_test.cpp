/*
 * Calls the three feedback rows through a real command table and compares whole JSON answers, so
 * member names and their order are checked too. The one test runs as a sequence on shared state:
 * first the ordinary answers, then a task that throws, which leaves the feedback lock broken for
 * the calls after it. That is why the throwing case has to stay last.
 */
#include "apps/desktop/src/commands/feedback.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "apps/desktop/src/commands/test_support.h"
#include "apps/desktop/src/updater/test_support.h"

namespace morvalix::desktop::commands {
namespace {

using nlohmann::json;
using test::call;
using updater::test::EnvGuard;

TEST(FeedbackRows, TheRowsReadTheirArgumentsAndRejectWithTheFailureObject) {
  EnvGuard url(account::kUrlVariable, "");
  account::Settings s;
  s.identifier = s.production_identifier = "org.morvalix.rows";
  s.version = "0.1.26";
  // Kept in a variable because its provider is replaced further down, and the feedback App holds
  // this same object.
  auto account_app = std::make_shared<account::App>(account::App::for_settings(s));
  auto app = std::make_shared<feedback::App>(feedback::App{
      .account = account_app,
      .state = std::make_shared<account::Account>(),
      .data_folder = [] { return Result<std::filesystem::path>(std::filesystem::path("/nonexistent")); },
      .version = "0.1.26",
      .system_version = [] { return std::string("12.0"); }});
  // Shared with the rows, so the test can read the flag they set.
  auto menu_bar = std::make_shared<background::MenuBar>();
  Table table(feedback_rows(std::make_shared<feedback::Feedback>(), app, std::make_shared<feedback::menu::Menu>(),
                            menu_bar));

  EXPECT_EQ(call(table, "feedback_status", json{{"flush", false}}),
            (std::pair<bool, std::string>{true, R"({"enabled":false,"email":"","app_version":"0.1.26",)"
                                                R"("macos_version":"12.0","pending":0,"error":null})"}));
  EXPECT_EQ(call(table, "feedback_submit", json{{"body", {{"type", "bug"}}}}),
            (std::pair<bool, std::string>{false, R"({"code":"FEEDBACK_DISABLED","retry_after":null})"}));
  // A missing argument is refused with a text that names it, not with a failure object.
  const auto missing = call(table, "feedback_status", json::object());
  EXPECT_FALSE(missing.first);
  EXPECT_NE(missing.second.find("flush"), std::string::npos) << missing.second;
  EXPECT_NE(call(table, "feedback_submit", json::object()).second.find("body"), std::string::npos);

  // No menu (no account): the tray's flag is still set, the answer null.
  EXPECT_EQ(call(table, "feedback_menu_language", json{{"language", "tr"}, {"enabled", true}}),
            (std::pair<bool, std::string>{true, "null"}));
  EXPECT_TRUE(menu_bar->turkish.load());
  // Without "enabled" the row refuses, although the language is there.
  EXPECT_FALSE(call(table, "feedback_menu_language", json{{"language", "tr"}}).first);

  // A task that throws answers OPERATION_FAILED and leaves the feedback
  // lock broken: FEEDBACK_BUSY from then on.
  account_app->provider = []() -> Result<std::unique_ptr<account::AccountProvider>> {
    // Asking status to flush reaches the provider, so the exception is thrown inside the work that
    // answer() guards.
    throw std::runtime_error("boom");
  };
  EXPECT_EQ(call(table, "feedback_status", json{{"flush", true}}),
            (std::pair<bool, std::string>{false, R"({"code":"OPERATION_FAILED","retry_after":null})"}));
  // The same body was refused as FEEDBACK_DISABLED above; the broken lock now answers first.
  EXPECT_EQ(call(table, "feedback_submit", json{{"body", {{"type", "bug"}}}}),
            (std::pair<bool, std::string>{false, R"({"code":"FEEDBACK_BUSY","retry_after":null})"}));
}

}  // namespace
}  // namespace morvalix::desktop::commands
