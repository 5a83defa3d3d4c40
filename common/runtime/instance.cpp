/*
 * Maps the name in MORVALIX_INSTANCE to a fixed set of settings. current gathers the name and the
 * configuration folder from the environment, and resolve chooses by its arguments alone. The two
 * sets differ in every field, the port and data folder among them.
 */
#include "common/runtime/instance.h"

#include <cstdlib>

#include "common/paths/paths.h"
#include "common/text/text.h"

namespace morvalix::runtime {

namespace {
constexpr std::string_view kBundleIdentifier = MORVALIX_BUNDLE_ID;
}

Result<Instance> Instance::current() {
  const char* raw = std::getenv("MORVALIX_INSTANCE");
  std::string_view name = raw ? std::string_view(raw) : std::string_view("stable");
  // A value that is not text at all is treated like an unset variable.
  if (!text::valid_utf8(name)) name = "stable";
  std::filesystem::path dir = paths::configDir();
  if (dir.empty()) return fail(ErrNoConfigDir);
  return resolve(name, dir);
}

Result<Instance> Instance::resolve(std::string_view name, const std::filesystem::path& config_dir) {
  // An empty name counts as stable, so a variable set to nothing acts like an unset one. Names
  // match exactly: "Dev" ends in ErrInstanceInvalid.
  if (name.empty() || name == "stable") {
    return Instance{"stable", 7317, "morvalix", config_dir / "morvalix", std::string(kBundleIdentifier)};
  }
  if (name == "dev") {
    return Instance{"dev", 7318, "morvalix_dev", config_dir / "morvalix-dev", std::string(kBundleIdentifier) + ".dev"};
  }
  return fail(ErrInstanceInvalid);
}

std::filesystem::path Instance::connection_path() const {
  // A variable that is set but empty gives an empty path here; read_connection deals with that
  // case before calling this.
  if (const char* p = std::getenv("MORVALIX_CONNECTION_FILE")) return std::filesystem::path(p);
  return data_dir / "connection.json";
}

void write_json(json::Writer& w, const Instance& i) {
  w.begin_object();
  w.member("name", i.name);
  w.key("port").unsigned_integer(i.port);
  w.member("database", i.database);
  w.member("data_dir", i.data_dir.string());
  w.member("identifier", i.identifier);
  w.end_object();
}

}  // namespace morvalix::runtime
