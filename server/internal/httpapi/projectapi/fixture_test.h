// The routes on a mux over a real project store on a SQLite file, a real
// facts cache and real folders in a temporary directory; the busy test and
// the cache removal are played by fakes that record what they were asked.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/json/json.h"
#include "server/internal/httpapi/projectapi/projectapi.h"
#include "server/internal/projects/test_repo.h"
#include "server/internal/store/projectstore/store.h"
#include "server/internal/store/threadstore/testdb.h"
#include "tests/support/recording_writer.h"

namespace morvalix::httpapi::projectapi::testing {

using morvalix::projects::testing::git;
using morvalix::projects::testing::TempDir;
using morvalix::projects::testing::write_text;

struct Reply {
  int status = 0;
  std::string body;
  json::Value json() const { return json::Value::parse(body); }
  std::string code() const {
    auto v = json::Value::parse(body, nullptr, false);
    return v.is_object() && v.contains("code") ? v["code"].get<std::string>() : "<none>";
  }
};

class RoutesTest : public ::testing::Test {
 protected:
  void SetUp() override { mount(false); }

  // (Re)builds the mux; dev marks the development instance.
  void mount(bool dev) {
    mux_ = std::make_unique<http::Mux>();
    Deps d;
    d.Facts = cache_;
    d.RemoveCache = [this](const std::string& id) -> Result<void> {
      removed_caches.push_back(id);
      if (cache_err) return fail(*cache_err);
      return {};
    };
    d.Dev = dev;
    d.Projects = adapter_;
    d.ProjectBusy = [this](const std::string& id) {
      busy_asked.push_back(id);
      return busy.count(id) > 0;
    };
    d.Templates = adapter_;
    d.Teams = adapter_;
    d.KnownProvider = [](std::string_view p) { return p == "claude" || p == "codex"; };
    Routes(*mux_, std::move(d));
  }

  Reply serve(const std::string& method, const std::string& target, const std::string& body = "") {
    auto r = morvalix::testing::make_request(method, target, body);
    morvalix::testing::RecordingWriter w;
    mux_->serve(w, r);
    return {w.status, w.body};
  }

  // A folder below the temporary directory, created with its parents.
  std::string folder(const std::string& name) {
    auto p = tmp_.path() / name;
    std::filesystem::create_directories(p);
    return p.string();
  }

  // A git checkout with one commit on "main".
  std::string repo(const std::string& name) {
    auto p = folder(name);
    git(p, {"init", "-q"});
    write_text(std::filesystem::path(p) / "a.txt", "one\n");
    git(p, {"add", "a.txt"});
    git(p, {"commit", "-q", "-m", "first"});
    return p;
  }

  // Adds the folder through the route and answers the new project's id.
  std::string add(const std::string& path, const std::string& name = "") {
    json::Value body = {{"path", path}, {"name", name}};
    auto r = serve("POST", "/v1/projects", body.dump());
    EXPECT_EQ(r.status, 201) << r.body;
    if (r.status != 201) return "";
    return r.json()["id"].get<std::string>();
  }

  TempDir tmp_;
  store::testing::TestDB db_;
  store::projectstore::Store store_{*db_};
  std::shared_ptr<StoreOf<store::projectstore::Store>> adapter_ =
      std::make_shared<StoreOf<store::projectstore::Store>>(store_);
  // A long lifetime, so a view shows stale facts unless the route drops them.
  std::shared_ptr<projects::facts::Cache> cache_ = [] {
    auto o = projects::facts::DefaultOptions();
    o.TTL = std::chrono::hours(1);
    return std::make_shared<projects::facts::Cache>(o);
  }();
  std::unique_ptr<http::Mux> mux_;

  std::set<std::string> busy;
  std::vector<std::string> busy_asked;
  std::vector<std::string> removed_caches;
  std::optional<Error> cache_err;
};

}  // namespace morvalix::httpapi::projectapi::testing
