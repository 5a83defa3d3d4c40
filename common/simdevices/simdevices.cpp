/*
 * Keeps the set of simulated devices in devices.json and one state.json for each device, both
 * below the data folder. load makes the folder, seeds a default file when none is there, and hands
 * the text to parse, which fails on a malformed document but only skips malformed entries and
 * records why. write_state stores the pid and start time of each process; read_state compares the
 * first of them with /proc, so a pid that the system has given to another process is not mistaken
 * for a running device.
 */
#include "common/simdevices/simdevices.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "common/fs/fs.h"
#include "common/ids/ids.h"
#include "common/json/json.h"
#include "common/jsonread/parse.h"

namespace morvalix::simdevices {

namespace {

namespace fsys = std::filesystem;

// Accepts the 8-4-4-4-12 layout with upper-case digits only. Repeats are found by comparing bytes
// and the udid names a folder, so each device needs a single spelling.
bool is_upper_uuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

// Characters, not bytes: a name of 64 accented letters is allowed. The
// parser has already turned invalid UTF-8 into U+FFFD.
std::optional<std::size_t> name_chars(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return std::nullopt;
    // C1 controls are U+0080..U+009F, encoded C2 80..C2 9F.
    if (c == 0xc2 && i + 1 < s.size()) {
      const auto d = static_cast<unsigned char>(s[i + 1]);
      if (d >= 0x80 && d <= 0x9f) return std::nullopt;
    }
    // Bytes of the form 10xxxxxx continue a character and are not counted, so "é" (C3 A9) counts
    // once.
    if ((c & 0xc0) != 0x80) ++n;
  }
  return n;
}

std::optional<int> bounded_int(const json::Ordered& v, int lo, int hi) {
  if (!v.is_number_integer()) return std::nullopt;
  const auto n = v.get<std::int64_t>();
  // The range is checked in 64 bits before narrowing, so 4294967297 is refused and cannot wrap to
  // 1.
  if (n < lo || n > hi) return std::nullopt;
  return static_cast<int>(n);
}

// The reason an entry is left out, or nothing when it stands.
std::optional<std::string> read_entry(const json::Ordered& e, Device& out) {
  // On a refusal out may already be partly filled, so the caller must drop it.
  if (!e.is_object()) return "not an object";
  static const std::set<std::string> kMembers = {"udid", "name", "width", "height", "scale", "available"};
  for (const auto& [key, value] : e.items()) {
    // A misspelt optional member is thus reported and not silently passed over.
    if (!kMembers.contains(key)) return fmt::format("unknown member \"{}\"", key);
  }
  auto udid = e.find("udid");
  // The order matters: the reference to the text may be taken only once the member is known to
  // exist and be a string.
  if (udid == e.end() || !udid->is_string() || !is_upper_uuid(udid->get_ref<const std::string&>())) {
    return "udid is not an upper-case UUID";
  }
  out.udid = udid->get<std::string>();
  auto name = e.find("name");
  if (name == e.end() || !name->is_string()) return "name missing";
  out.name = name->get<std::string>();
  const auto chars = name_chars(out.name);
  if (!chars) return "name holds a control character";
  if (*chars < 1 || *chars > kMaxNameChars) return "name is not 1 to 64 characters";
  for (const auto* key : {"width", "height"}) {
    auto it = e.find(key);
    // A missing member and one out of range end in the same reason.
    auto n = it == e.end() ? std::nullopt : bounded_int(*it, 1, kMaxPixels);
    if (!n) return fmt::format("{} is not an integer from 1 to {}", key, kMaxPixels);
    (std::string_view(key) == "width" ? out.width : out.height) = *n;
  }
  auto scale = e.find("scale");
  auto s = scale == e.end() ? std::nullopt : bounded_int(*scale, 1, kMaxScale);
  if (!s) return fmt::format("scale is not an integer from 1 to {}", kMaxScale);
  out.scale = *s;
  if (auto it = e.find("available"); it != e.end()) {
    if (!it->is_boolean()) return "available is not a boolean";
    out.available = it->get<bool>();
  }
  return std::nullopt;
}

Result<std::string> new_udid() {
  unsigned char b[16];
  if (auto ok = ids::random_bytes(b); !ok) return std::unexpected(ok.error());
  // Sets the version digit to 4 and, on the next line, the top two bits to the UUID variant: a
  // byte 0xAB here becomes 0x4B, and 0xFF there becomes 0xBF.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  std::string out;
  for (int i = 0; i < 16; ++i) {
    // Hyphens before these bytes land at text positions 8, 13, 18 and 23, where is_upper_uuid
    // expects them.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += fmt::format("{:02X}", b[i]);
  }
  return out;
}

Result<void> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error(fmt::format("write: {}", std::strerror(errno))).with_code(errno));
    }
    // write may take only part of the data, so the loop goes on with the rest.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Links a complete seed into place only when no file is there yet.
Result<void> seed(const fsys::path& dir, const fsys::path& target) {
  auto text = default_file();
  if (!text) return std::unexpected(text.error());
  // A name of its own: two threads or helpers may seed at the same moment.
  auto suffix = ids::random_hex(8);
  if (!suffix) return std::unexpected(suffix.error());
  const fsys::path tmp = dir / fmt::format(".devices.json.{}.tmp", *suffix);
  // O_EXCL refuses a name that already exists, and mode 0600 keeps the file to its owner.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(Error(fmt::format("seed devices.json: {}", std::strerror(errno))));
  auto wrote = write_all(fd, *text);
  // The contents are flushed before the rename, so that after a crash devices.json does not name a
  // file whose data never reached the disk.
  if (wrote && ::fsync(fd) != 0) wrote = std::unexpected(Error("seed devices.json: fsync failed"));
  ::close(fd);
  if (!wrote) {
    ::unlink(tmp.c_str());
    return std::unexpected(wrote.error().wrap("seed devices.json"));
  }
  // Fails with EEXIST if another seeder got there first. That counts as success: this copy is
  // removed and load reads the winner's file, so both see the same udids.
  const int rc = ::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
  // Saved at once, because the unlink below may overwrite errno.
  const int err = errno;
  if (rc != 0) ::unlink(tmp.c_str());
  if (rc != 0 && err != EEXIST) {
    return std::unexpected(Error(fmt::format("seed devices.json: {}", std::strerror(err))).with_code(err));
  }
  (void)fs::sync_dir(dir);
  return {};
}

}  // namespace

fsys::path folder(const fsys::path& data_dir) { return data_dir / "tessdrive"; }

fsys::path device_dir(const fsys::path& data_dir, std::string_view udid) {
  return folder(data_dir) / "devices" / std::string(udid);
}

Result<DeviceSet> parse(std::string_view text) {
  auto doc = jsonread::parse(text);
  if (!doc) return std::unexpected(Error(ErrDeviceSetInvalid).wrap("devices.json is not JSON"));
  // The tests run from left to right, so "devices" is looked up only in an object known to hold
  // it; the size test refuses further top-level members.
  if (!doc->is_object() || doc->size() != 1 || !doc->contains("devices") || !(*doc)["devices"].is_array()) {
    return std::unexpected(Error(ErrDeviceSetInvalid).wrap("devices.json is not {\"devices\": [...]}"));
  }
  DeviceSet set;
  std::set<std::string> seen;
  std::size_t index = 0;
  for (const auto& entry : (*doc)["devices"]) {
    // Counts from 1 and includes skipped entries, so the number in a reason matches the place in
    // the file.
    ++index;
    Device d;
    auto reason = read_entry(entry, d);
    // The udid is recorded only for an entry that is otherwise valid. A broken entry therefore
    // does not block a later good one with the same udid, and of two good ones the first stays.
    if (!reason && !seen.insert(d.udid).second) reason = fmt::format("udid {} repeated", d.udid);
    if (reason) {
      set.skipped.push_back(fmt::format("entry {}: {}", index, *reason));
      continue;
    }
    set.devices.push_back(std::move(d));
  }
  return set;
}

// Each call draws new udids, so two calls give different texts; this is why a seed must not
// replace a file already in place.
Result<std::string> default_file() {
  struct Seed {
    const char* name;
    int width, height, scale;
  };
  static constexpr Seed kSeeds[] = {
      {"Compact Phone", 720, 1600, 2},
      {"Phone", 1080, 2400, 3},
      {"Large Phone", 1260, 2700, 3},
      {"Tablet", 1600, 2560, 2},
  };
  json::Ordered devices = json::Ordered::array();
  for (const auto& s : kSeeds) {
    auto udid = new_udid();
    if (!udid) return std::unexpected(udid.error());
    devices.push_back({{"udid", *udid}, {"name", s.name}, {"width", s.width}, {"height", s.height},
                       {"scale", s.scale}, {"available", true}});
  }
  json::Ordered doc = {{"devices", std::move(devices)}};
  return doc.dump(2) + "\n";
}

Result<DeviceSet> load(const fsys::path& data_dir) {
  const fsys::path dir = folder(data_dir);
  if (auto ok = fs::mkdir_all(dir, 0700); !ok) return std::unexpected(Error(ErrDeviceSetInvalid).wrap(ok.error().message()));
  const fsys::path file = dir / "devices.json";
  struct stat st{};
  // lstat looks at the link itself, so a dangling symbolic link counts as present and is not
  // seeded over.
  if (::lstat(file.c_str(), &st) != 0) {
    // Only a missing file leads to seeding; other errors, such as denied access, are returned.
    if (errno != ENOENT) return std::unexpected(Error(ErrDeviceSetInvalid).wrap(std::strerror(errno)));
    if (auto ok = seed(dir, file); !ok) return std::unexpected(Error(ErrDeviceSetInvalid).wrap(ok.error().message()));
  }
  auto text = fs::read_regular_file(file, static_cast<off_t>(kMaxFileBytes));
  if (!text) return std::unexpected(Error(ErrDeviceSetInvalid).wrap("devices.json unreadable or over 64 KiB"));
  return parse(*text);
}

std::vector<std::string> missing_tools(std::string_view path_env) {
  auto on_path = [&](std::string_view tool) {
    std::size_t start = 0;
    // The bound is inclusive so that the last entry ends the loop cleanly: "/usr/bin:/bin" has 13
    // characters, the entries start at 0 and 9, and start then becomes 14. An empty path_env gives
    // one empty entry, which is skipped.
    while (start <= path_env.size()) {
      std::size_t end = path_env.find(':', start);
      if (end == std::string_view::npos) end = path_env.size();
      const std::string_view dir = path_env.substr(start, end - start);
      // An empty or relative entry would find a tool in whatever folder the
      // helper happens to run in.
      if (!dir.empty() && dir.front() == '/') {
        const fsys::path p = fsys::path(std::string(dir)) / std::string(tool);
        struct stat st{};
        // stat follows links, so a linked tool counts. The regular-file test is needed because a
        // folder can pass X_OK too.
        if (::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0) return true;
      }
      start = end + 1;
    }
    return false;
  };
  std::vector<std::string> missing;
  for (const auto* tool : {"Xvfb", "dbus-daemon", "xclip"}) {
    if (!on_path(tool)) missing.emplace_back(tool);
  }
  // The launcher is tested at its own constant path and not searched for in path_env.
  if (::access(std::string(kBusLauncher).c_str(), X_OK) != 0) missing.emplace_back(kBusLauncher);
  return missing;
}

// Returns the start time in clock ticks since boot, or 0 when the process is gone or its entry
// cannot be read. Together with the pid it identifies one process, since a reused pid gets a later
// start.
std::uint64_t start_time(pid_t pid) {
  if (pid <= 0) return 0;
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string line;
  if (!std::getline(in, line)) return 0;
  // The command name may hold spaces and parentheses; fields resume after the last ')'.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(line.substr(close + 1));
  std::string field;
  // Field 3 (state) is the first after ')'; start time is field 22.
  for (int i = 3; i <= 22; ++i) {
    if (!(rest >> field)) return 0;
  }
  // After twenty reads, fields 3 to 22, field holds the last one.
  return std::strtoull(field.c_str(), nullptr, 10);
}

std::string encode_state(const State& s) {
  json::Ordered procs = json::Ordered::array();
  for (const auto& p : s.processes) procs.push_back({{"pid", p.pid}, {"start", p.start_time}});
  json::Ordered doc = {{"state", s.state}, {"display", s.display}, {"processes", std::move(procs)}};
  return doc.dump() + "\n";
}

Result<void> write_state(const fsys::path& data_dir, std::string_view udid, const State& s) {
  const fsys::path dir = device_dir(data_dir, udid);
  if (auto ok = fs::mkdir_all(dir, 0700); !ok) return ok;
  return fs::write_file_atomic(dir / "state.json", encode_state(s), 0600);
}

// Returns what was recorded, without asking whether the processes still run. A file that is
// absent, unreadable or malformed gives an empty State, and a fault halfway through the process
// list discards the part already read.
State read_record(const fsys::path& data_dir, std::string_view udid) {
  auto text = fs::read_regular_file(device_dir(data_dir, udid) / "state.json", 64 * 1024);
  if (!text) return {};
  auto doc = jsonread::parse(*text);
  if (!doc || !doc->is_object()) return {};
  State s;
  try {
    s.state = doc->at("state").get<std::string>();
    s.display = doc->at("display").get<int>();
    for (const auto& p : doc->at("processes")) {
      s.processes.push_back({p.at("pid").get<pid_t>(), p.at("start").get<std::uint64_t>()});
    }
  } catch (const json::Ordered::exception&) {
    return {};
  }
  return s;
}

// Reports the recorded state only while the first process on record is still the same live one;
// otherwise the result is an empty State. The later processes are not examined, so the X server
// must be written first.
State read_state(const fsys::path& data_dir, std::string_view udid) {
  State s = read_record(data_dir, udid);
  if (s.state == "shutdown") return State{};
  if (s.processes.empty()) return State{};
  const auto& x = s.processes.front();
  // A recorded 0 must be refused by itself: start_time also gives 0 for a vanished process, and
  // the two would compare equal.
  if (x.start_time == 0 || start_time(x.pid) != x.start_time) return State{};
  // A zombie X server still has its stat entry but no display.
  std::ifstream in(fmt::format("/proc/{}/stat", x.pid));
  std::string line;
  std::getline(in, line);
  // The state letter stands two places after the last ")": in "42 (Xvfb) Z 1" the parenthesis is
  // at 8 and the Z at 10. The length test keeps a cut-off line from being read past its end.
  if (auto close = line.rfind(')'); close != std::string::npos && close + 2 < line.size() &&
                                    (line[close + 2] == 'Z' || line[close + 2] == 'X')) {
    return State{};
  }
  return s;
}

}  // namespace morvalix::simdevices
