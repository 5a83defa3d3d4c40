// Shared by the account web client's tests: a TLS stand-in of the account
// service with its own certificate authority, settings that trust it, and
// the answers a test scripts for it.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "apps/desktop/src/account/web.h"
#include "apps/desktop/src/updater/test_support.h"
#include "tests/support/http_standin.h"
#include "tests/support/test_ca.h"

namespace morvalix::desktop::account::test {

class WebStandin : public ::testing::Test {
 protected:
  WebStandin() : server_(testing::StandinTls{ca_.cert_file(), ca_.key_file()}) {
    settings_.identifier = settings_.production_identifier = "dev.morvalix.desktop";
    settings_.version = "0.1.26";
    settings_.ca_file = ca_.ca_file();
  }

  // A client of the stand-in, its address given as the service's URL with
  // `suffix` after it.
  Web web_at(const std::string& suffix) {
    updater::test::EnvGuard url(kUrlVariable, server_.url() + suffix);
    auto w = connect(settings_);
    EXPECT_TRUE(w) << w.error().message();
    return std::move(*w);
  }

  void answer(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) {
    testing::StandinAnswer a;
    a.status = status;
    a.body = std::move(body);
    a.headers = std::move(headers);
    server_.script({a});
  }

  testing::TestCa ca_;
  testing::HttpStandin server_;
  Settings settings_;
};

}  // namespace morvalix::desktop::account::test
