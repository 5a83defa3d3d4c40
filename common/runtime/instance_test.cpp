/*
 * Checks how an instance name turns into a port, database, data folder and identifier, and how
 * environment variables alter the outcome. The name table, the path test and the JSON test build
 * their instances with Instance::resolve and a given folder, while CurrentReadsEnvironment goes
 * through Instance::current. Variables are process-wide, so they are changed through EnvGuard in a
 * narrow block, and each guard puts the earlier value back before the next block sets its own.
 */
#include "common/runtime/instance.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace morvalix::runtime {
namespace {

// Sets or clears one environment variable for the life of the guard.
class EnvGuard {
 public:
  EnvGuard(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value is copied before the change, because setenv or unsetenv may invalidate the
    // pointer that getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvGuard() {
    // A variable that was unset is unset again, since an empty value would mean something else to
    // connection_path.
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the guard; the tests pass string literals.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(Instance, ResolveTable) {
  const std::filesystem::path cfg = "/home/u/.config";
  struct Case {
    std::string name;
    bool ok;
    std::string want_name;
    std::uint16_t port;
  };
  const Case cases[] = {
      {"", true, "stable", 7317},     {"stable", true, "stable", 7317}, {"dev", true, "dev", 7318},
      {"Dev", false, "", 0},          {" dev", false, "", 0},           {"dev ", false, "", 0},
      {"prod", false, "", 0},         {"STABLE", false, "", 0},
  };
  for (const auto& c : cases) {
    auto got = Instance::resolve(c.name, cfg);
    // This must be fatal: the lines below read either error() or the value, and the wrong one of
    // the two is not there to read.
    ASSERT_EQ(got.has_value(), c.ok) << "name=" << c.name;
    if (!c.ok) {
      EXPECT_TRUE(got.error().is(ErrInstanceInvalid));
      EXPECT_EQ(got.error().message(), "instance_invalid");
      continue;
    }
    EXPECT_EQ(got->name, c.want_name);
    EXPECT_EQ(got->port, c.port);
  }
  auto dev = Instance::resolve("dev", cfg);
  ASSERT_TRUE(dev);
  EXPECT_EQ(dev->database, "morvalix_dev");
  EXPECT_EQ(dev->data_dir, cfg / "morvalix-dev");
  EXPECT_TRUE(dev->identifier.ends_with(".dev"));
  auto stable = Instance::resolve("stable", cfg);
  ASSERT_TRUE(stable);
  EXPECT_EQ(stable->database, "morvalix");
  EXPECT_EQ(stable->data_dir, cfg / "morvalix");
  EXPECT_EQ(dev->identifier, stable->identifier + ".dev");
}

TEST(Instance, CurrentReadsEnvironment) {
  // Held for the whole test, so the data folder does not depend on the account that runs it.
  EnvGuard xdg("XDG_CONFIG_HOME", "/tmp/cfg-test");
  {
    EnvGuard inst("MORVALIX_INSTANCE", std::nullopt);
    auto got = Instance::current();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->name, "stable");
    EXPECT_EQ(got->data_dir, std::filesystem::path("/tmp/cfg-test/morvalix"));
  }
  {
    EnvGuard inst("MORVALIX_INSTANCE", "dev");
    auto got = Instance::current();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->port, 7318);
  }
  {
    // A wrong name comes back as an error and does not fall back to stable.
    EnvGuard inst("MORVALIX_INSTANCE", "Dev");
    auto got = Instance::current();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "instance_invalid");
  }
}

TEST(Instance, ConnectionPath) {
  auto inst = Instance::resolve("stable", "/c");
  ASSERT_TRUE(inst);
  {
    EnvGuard f("MORVALIX_CONNECTION_FILE", std::nullopt);
    EXPECT_EQ(inst->connection_path(), std::filesystem::path("/c/morvalix/connection.json"));
  }
  {
    EnvGuard f("MORVALIX_CONNECTION_FILE", "/nowhere/x.json");
    EXPECT_EQ(inst->connection_path(), std::filesystem::path("/nowhere/x.json"));
  }
  {
    // Set but empty still counts as set, so the result is an empty path and not
    // data_dir/connection.json.
    EnvGuard f("MORVALIX_CONNECTION_FILE", "");
    EXPECT_EQ(inst->connection_path(), std::filesystem::path(""));
  }
}

TEST(Instance, Json) {
  auto inst = Instance::resolve("dev", "/c");
  ASSERT_TRUE(inst);
  json::Writer w(false);
  write_json(w, *inst);
  // The identifier is spliced in from the instance, so this pins the member order and the other
  // four values but not the identifier's own text.
  EXPECT_EQ(w.take(), R"({"name":"dev","port":7318,"database":"morvalix_dev","data_dir":"/c/morvalix-dev","identifier":")" +
                          inst->identifier + R"("})");
}

}  // namespace
}  // namespace morvalix::runtime
