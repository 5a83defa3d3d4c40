#include "apps/desktop/src/commands/account.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "apps/desktop/src/commands/test_support.h"
#include "apps/desktop/src/updater/test_support.h"

namespace morvalix::desktop::commands {
namespace {

using nlohmann::json;
using test::call;
using updater::test::EnvGuard;

TEST(AccountRows, TheFiveCommandsReadTheirArgumentsAndAnswerTheirCodes) {
  EnvGuard url(account::kUrlVariable, "https://id.example/");
  EnvGuard instance("MORVALIX_INSTANCE", "stable");
  account::Settings s;
  s.identifier = s.production_identifier = "org.morvalix.rows";
  s.version = "0.1.26";
  auto app = std::make_shared<account::App>(account::App::for_settings(s));
  int opened = 0;
  app->open = [&](const std::string&) -> Result<void> {
    ++opened;
    return {};
  };
  auto state = std::make_shared<account::Account>();
  Table table(account_rows(state, app));

  EXPECT_EQ(call(table, "account_start", json{{"kind", "Login"}, {"language", "en"}}),
            (std::pair<bool, std::string>{false, "account_invalid_request"}));
  const auto missing = call(table, "account_start", json{{"kind", "login"}});
  EXPECT_FALSE(missing.first);
  EXPECT_NE(missing.second.find("language"), std::string::npos) << missing.second;
  EXPECT_EQ(call(table, "account_reopen", json::object()),
            (std::pair<bool, std::string>{false, "account_not_ready"}));
  EXPECT_EQ(call(table, "account_cancel", json::object()), (std::pair<bool, std::string>{true, "null"}));
  EXPECT_EQ(opened, 0);

  // A status whose work throws answers the command's own code.
  app->provider = []() -> Result<std::unique_ptr<account::AccountProvider>> { throw std::runtime_error("boom"); };
  EXPECT_EQ(call(table, "account_status", json::object()), (std::pair<bool, std::string>{false, "account_failed"}));
  EXPECT_EQ(call(table, "account_sign_out", json::object()),
            (std::pair<bool, std::string>{false, "account_storage_failed"}));
  // The sign-out's attempt lock was held when it threw: broken for good.
  EXPECT_EQ(call(table, "account_cancel", json::object()), (std::pair<bool, std::string>{false, "account_busy"}));

  {
    EnvGuard off(account::kUrlVariable, "");
    EXPECT_EQ(call(table, "account_status", json::object()),
              (std::pair<bool, std::string>{true, R"({"enabled":false,"user":null,"version":"0.1.26"})"}));
    EXPECT_EQ(call(table, "account_start", json{{"kind", "login"}, {"language", "en"}}),
              (std::pair<bool, std::string>{false, "account_disabled"}));
  }
}

}  // namespace
}  // namespace morvalix::desktop::commands
