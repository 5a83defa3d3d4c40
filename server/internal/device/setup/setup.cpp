/*
 * Answers what this machine offers virtual devices: the tools found on a PATH, the devices in the
 * user's set, and whether the parts a boot needs are there. Devices fixes a data folder and a PATH
 * value at construction and keeps no result between calls. Inventory and Checker::Check both go
 * through Missing and Load, so the listing and the report judge the same inputs. Inventory returns
 * a failure as an error, while Check turns it into an entry of the report.
 */
#include "server/internal/device/setup/setup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "common/fs/fs.h"
#include "common/runtime/instance.h"

namespace morvalix::device::setup {

namespace {

namespace fsys = std::filesystem;

// Same rule as the helper's own look-up: absolute entries only.
std::string find_on_path(std::string_view path_env, std::string_view tool) {
  std::size_t start = 0;
  // start may equal the size once, for the empty entry after a trailing colon or the sole entry of
  // an empty PATH. The last entry moves start to size + 1, which ends the loop before substr could
  // get a position past the end.
  while (start <= path_env.size()) {
    std::size_t end = path_env.find(':', start);
    if (end == std::string_view::npos) end = path_env.size();
    const std::string_view dir = path_env.substr(start, end - start);
    if (!dir.empty() && dir.front() == '/') {
      const fsys::path p = fsys::path(std::string(dir)) / std::string(tool);
      struct stat st{};
      // A directory can pass the execute test too, so S_ISREG is needed; a candidate that fails
      // leaves the search to the next entry.
      if (::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0) return p.string();
    }
    start = end + 1;
  }
  return {};
}

std::string join(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

std::string trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// The device set's first problem, for the report.
std::string first_problem(const Result<simdevices::DeviceSet>& set) {
  if (!set) return set.error().message();
  // One available device is enough, even beside skipped entries. Without one, the first skipped
  // entry is the better explanation, and the empty string means no problem.
  for (const auto& d : set->devices) {
    if (d.available) return {};
  }
  if (!set->skipped.empty()) return set->skipped.front();
  return "no available device";
}

}  // namespace

Devices::Devices(std::optional<fsys::path> data_dir, std::string path_env)
    : data_dir_(std::move(data_dir)), path_env_(std::move(path_env)) {}

// Without an instance the folder stays empty and Load fails; an unset PATH counts as an empty one,
// where find_on_path finds nothing.
Devices Devices::Current() {
  std::optional<fsys::path> dir;
  if (auto instance = runtime::Instance::current()) dir = instance->data_dir;
  const char* path = std::getenv("PATH");
  return Devices(std::move(dir), path ? path : "");
}

std::vector<std::string> Devices::Missing() const { return simdevices::missing_tools(path_env_); }

std::string Devices::Xvfb() const { return find_on_path(path_env_, "Xvfb"); }

Result<simdevices::DeviceSet> Devices::Load() const {
  if (!data_dir_) return fail(Error(simdevices::ErrDeviceSetInvalid).wrap("no instance data folder"));
  return simdevices::load(*data_dir_);
}

Result<std::vector<model::Device>> Devices::Inventory(const Context& ctx) const {
  // The order decides the answer: a cancelled context, then missing tools, then an unusable set.
  // With tools missing the set is not loaded, so this call does not seed it either.
  if (auto e = ctx.err()) return fail(*e);
  if (!Missing().empty()) return fail(model::make_error(model::kXcodeMissing));
  auto set = Load();
  if (!set) return fail(model::make_error(model::kFailed));
  std::vector<model::Device> out;
  for (const auto& d : set->devices) {
    if (!d.available) continue;
    model::Device dev;
    // The listing and the sort use the upper-case udid, but the state is looked up under the udid
    // as the set spells it.
    dev.UDID = d.udid;
    std::transform(dev.UDID.begin(), dev.UDID.end(), dev.UDID.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    dev.Name = d.name;
    dev.Runtime = std::string(kRuntime);
    // data_dir_ holds a value here, because Load fails without one.
    dev.State = state(simdevices::read_state(*data_dir_, d.udid).state);
    dev.Orientation = "portrait";
    out.push_back(std::move(dev));
  }
  std::sort(out.begin(), out.end(), [](const model::Device& a, const model::Device& b) { return a.UDID < b.UDID; });
  return out;
}

std::string pretty_name(std::string_view os_release) {
  std::size_t at = 0;
  while (at < os_release.size()) {
    std::size_t end = os_release.find('\n', at);
    if (end == std::string_view::npos) end = os_release.size();
    std::string_view line = os_release.substr(at, end - at);
    at = end + 1;
    constexpr std::string_view kKey = "PRETTY_NAME=";
    if (!line.starts_with(kKey)) continue;
    std::string value = trim(line.substr(kKey.size()));
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      const char quote = value.front();
      std::string unquoted;
      // Runs up to the closing quote. A backslash directly before that quote has i + 2 == size and
      // stays as text, so the quote is never taken as escaped.
      for (std::size_t i = 1; i + 1 < value.size(); ++i) {
        // Inside double quotes a backslash escapes the next character.
        if (quote == '"' && value[i] == '\\' && i + 2 < value.size()) ++i;
        unquoted += value[i];
      }
      value = std::move(unquoted);
    }
    return trim(value);
  }
  return {};
}

std::string state(std::string_view raw) {
  std::string s;
  for (char c : raw) {
    s += c == ' ' ? '_' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  // "ShuttingDown" has no blank to become "_", so it needs this mapping; "Shutting Down" already
  // comes out as "shutting_down".
  if (s == "shuttingdown") s = "shutting_down";
  for (std::string_view known : {"booted", "shutdown", "booting", "shutting_down"}) {
    if (s == known) return s;
  }
  return "shutdown";
}

// Machine must be set, since it is used without a test; an empty FindHelper is allowed and fails
// its check. A failed check does not stop the later ones.
model::DeviceSetup Checker::Check(const Context& ctx) const {
  (void)ctx;
  model::DeviceSetup out;
  auto& checks = out.IOS.Checks;

  model::SetupCheck platform{"platform"};
  if (auto text = fs::read_regular_file(OSRelease, 64 * 1024)) platform.Detail = pretty_name(*text);
  platform.OK = !platform.Detail.empty();
  checks.push_back(platform);

  model::SetupCheck x{"x_server"};
  const auto missing = Machine->Missing();
  x.OK = missing.empty();
  x.Detail = x.OK ? Machine->Xvfb() : "missing: " + join(missing);
  checks.push_back(x);

  model::SetupCheck set{"device_set"};
  auto loaded = Machine->Load();
  // An empty text proves that the set loaded and has an available device, so loaded can be
  // dereferenced below. The detail becomes the first available name in the set's own order, not in
  // Inventory's udid order.
  set.Detail = first_problem(loaded);
  if (set.Detail.empty()) {
    set.OK = true;
    for (const auto& d : loaded->devices) {
      if (d.available) {
        set.Detail = d.name;
        break;
      }
    }
  }
  checks.push_back(set);

  model::SetupCheck helper{"helper"};
  // A failed look-up leaves the detail empty; its error does not reach the report.
  if (FindHelper) {
    if (auto path = FindHelper()) {
      helper.OK = true;
      helper.Detail = *path;
    }
  }
  checks.push_back(helper);

  out.IOS.Ready = std::all_of(checks.begin(), checks.end(), [](const model::SetupCheck& c) { return c.OK; });
  return out;
}

}  // namespace morvalix::device::setup
