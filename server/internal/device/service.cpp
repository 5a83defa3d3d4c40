#include "server/internal/device/service.h"

#include <fcntl.h>
#include <glib.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <ctime>

#include <fmt/format.h>

#include "common/fs/fs.h"
#include "common/log/log.h"

namespace morvalix::device {

namespace {

namespace fsys = std::filesystem;
using namespace std::chrono_literals;
using model::make_error;

constexpr std::size_t kMaxBatch = 64;
constexpr int kMaxNames = 10000;
constexpr auto kRollbackLimit = 3s;
constexpr auto kGatePoll = 50ms;
constexpr std::array<std::string_view, 5> kButtons{"home", "lock", "volume_up", "volume_down", "side"};
constexpr std::array<std::string_view, 4> kOrientations{"portrait", "portrait_upside_down", "landscape_left",
                                                        "landscape_right"};
constexpr unsigned char kPNGSignature[] = {137, 80, 78, 71, 13, 10, 26, 10};

Error invalid() { return make_error(model::kInvalid); }
Error failed() { return make_error(model::kFailed); }

template <std::size_t N>
bool one_of(std::string_view s, const std::array<std::string_view, N>& names) {
  for (auto n : names) {
    if (n == s) return true;
  }
  return false;
}

bool any_code(const Error& e, std::initializer_list<std::string_view> codes) {
  const std::string code = model::code_of(e);
  for (auto c : codes) {
    if (code == c) return true;
  }
  return false;
}

json::Value udid_params(const std::string& udid) { return json::Value{{"udid", udid}}; }

bool valid_service_name(std::string_view name) {
  if (name.empty() || name.size() > 127) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// "2026-12-30 02.09.28" in local time.
std::string stamp(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02} {:02}.{:02}.{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

// Removes the capture folder on every way out.
struct TempFolder {
  fsys::path path;
  ~TempFolder() {
    if (path.empty()) return;
    std::error_code ec;
    fsys::remove_all(path, ec);
  }
};

Result<void> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(failed());
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

struct Service::Queue {
  std::condition_variable cv;
  bool held = false;
  int users = 0;
  std::optional<model::InputEvent> touch;
};

bool ValidUDID(std::string_view id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

fsys::path DefaultDesktop() {
  // GLib falls back to $HOME/Desktop when user-dirs.dirs names none.
  if (const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DESKTOP); dir != nullptr && *dir != '\0') {
    return dir;
  }
  const char* home = std::getenv("HOME");
  return home && *home ? fsys::path(home) / "Desktop" : fsys::path("Desktop");
}

std::string safe_name(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c == '/' || c == ':' || c == '\\' || static_cast<unsigned char>(c) < 32) c = '_';
  }
  return out;
}

Result<fsys::path> save_unique(const fsys::path& dir, std::string_view base, std::string_view bytes) {
  for (int n = 1; n <= kMaxNames; ++n) {
    const std::string name = n == 1 ? fmt::format("{}.png", base) : fmt::format("{} {}.png", base, n);
    const fsys::path path = dir / name;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return fail(failed());
    }
    auto wrote = write_all(fd, bytes);
    const bool closed = ::close(fd) == 0;
    if (!wrote || !closed) {
      ::unlink(path.c_str());
      return fail(failed());
    }
    return path;
  }
  return fail(failed());
}

Service::Service(Options opts) : o_(std::move(opts)) {
  if (!o_.Devices) o_.Devices = std::make_shared<const setup::Devices>(setup::Devices::Current());
  if (!o_.FindHelper) o_.FindHelper = [] { return helper::Find(); };
  if (o_.Desktop.empty()) o_.Desktop = DefaultDesktop();
  if (!o_.Now) o_.Now = [] { return std::chrono::system_clock::now(); };
}

Service::~Service() {
  for (auto& t : observers_) t.request_stop();
  observers_.clear();
}

void Service::changed(const std::string& udid) const {
  if (o_.Changed) o_.Changed(udid);
}

Result<Service::Release> Service::acquire(const Context& ctx, const std::string& udid) {
  if (auto e = ctx.err()) return fail(*e);
  if (!ValidUDID(udid)) return fail(invalid());
  std::unique_lock lock(mu_);
  auto& slot = devices_[udid];
  if (!slot) slot = std::make_shared<Queue>();
  auto q = slot;
  ++q->users;
  while (q->held) {
    if (auto e = ctx.err()) {
      lock.unlock();
      give_back(udid);
      return fail(*e);
    }
    auto until = Context::Clock::now() + kGatePoll;
    if (auto d = ctx.deadline(); d && *d < until) until = *d;
    q->cv.wait_until(lock, until);
  }
  q->held = true;
  return Release([this, udid, q] {
    {
      std::lock_guard l(mu_);
      q->held = false;
      q->cv.notify_one();
    }
    give_back(udid);
  });
}

template <class F>
std::invoke_result_t<F> Service::exclusive(const Context& ctx, const std::string& udid, F&& f) {
  auto release = acquire(ctx, udid);
  if (!release) return fail(release.error());
  struct Guard {
    Release& r;
    ~Guard() { r(); }
  } guard{*release};
  return f();
}

void Service::give_back(const std::string& udid) {
  std::lock_guard lock(mu_);
  auto it = devices_.find(udid);
  if (it == devices_.end()) return;
  auto& q = *it->second;
  if (--q.users <= 0 && !q.touch) devices_.erase(it);
}

Result<model::Device> Service::decorate(const Context& ctx, const model::Description& d) {
  auto inventory = o_.Devices->Inventory(ctx);
  if (!inventory) return fail(inventory.error());
  for (const auto& dev : *inventory) {
    if (dev.UDID == d.UDID) {
      auto out = d.Device(dev.Runtime);
      out.State = setup::state(d.State);
      return out;
    }
  }
  return fail(make_error(model::kNotFound));
}

Result<model::Description> Service::read(const Context& ctx, std::string_view method, const json::Value& params) {
  model::Description d;
  auto r = o_.RPC->Call(ctx, method, params, [&](const json::Ordered* result) -> Result<void> {
    if (!result) return fail(failed());
    auto read = model::read_description(*result);
    if (!read) return fail(read.error());
    d = std::move(*read);
    return {};
  });
  if (!r) return fail(r.error());
  return d;
}

Result<model::Device> Service::describe(const Context& ctx, std::string_view method, const std::string& udid) {
  auto d = read(ctx, method, udid_params(udid));
  if (!d) return fail(d.error());
  return decorate(ctx, *d);
}

Result<std::vector<model::Device>> Service::List(const Context& ctx) {
  // Without the tools a boot needs the helper could only fail at its start.
  auto inventory = o_.Devices->Inventory(ctx);
  if (!inventory) return fail(inventory.error());
  std::vector<model::Description> described;
  auto r = o_.RPC->Call(ctx, "listDevices", json::Value::object(), [&](const json::Ordered* result) -> Result<void> {
    if (!result || !result->is_array()) return fail(failed());
    for (const auto& e : *result) {
      auto d = model::read_description(e);
      if (!d) return fail(d.error());
      described.push_back(std::move(*d));
    }
    return {};
  });
  if (!r) {
    if (model::is(r.error(), model::kHelperMissing)) return inventory;
    return fail(r.error());
  }
  std::vector<model::Device> out;
  for (const auto& d : described) {
    for (const auto& dev : *inventory) {
      if (dev.UDID != d.UDID) continue;
      auto shown = d.Device(dev.Runtime);
      shown.State = setup::state(d.State);
      out.push_back(std::move(shown));
      break;
    }
  }
  return out;
}

model::DeviceSetup Service::Setup(const Context& ctx) {
  setup::Checker c;
  c.Machine = o_.Devices.get();
  c.FindHelper = o_.FindHelper;
  return c.Check(ctx);
}

Result<model::Device> Service::lifecycle(const Context& ctx, std::string_view method, const std::string& udid) {
  return exclusive(ctx, udid, [&]() -> Result<model::Device> {
    if (method != "boot") {
      if (auto lifted = release_touch(ctx, udid); !lifted) return fail(lifted.error());
    }
    Result<model::Device> d;
    if (method == "detach") {
      if (auto r = o_.RPC->Call(ctx, "detach", udid_params(udid), {}); !r) return fail(r.error());
      d = describe(ctx, "describeDevice", udid);
    } else {
      d = describe(ctx, method, udid);
    }
    if (d) changed(udid);
    return d;
  });
}

Result<model::Device> Service::Boot(const Context& ctx, const std::string& udid) {
  return lifecycle(ctx, "boot", udid);
}

Result<model::Device> Service::Shutdown(const Context& ctx, const std::string& udid) {
  return lifecycle(ctx, "shutdown", udid);
}

Result<model::Device> Service::Detach(const Context& ctx, const std::string& udid) {
  return lifecycle(ctx, "detach", udid);
}

void Service::rollback_attach(const Context& caller, const std::string& udid) {
  // The caller may have gone; the attachment must not outlive its failure.
  const Context ctx = caller.without_cancel().with_timeout(kRollbackLimit);
  (void)o_.RPC->Call(ctx, "detach", udid_params(udid), {});
  changed(udid);
}

Result<model::Attachment> Service::Attach(const Context& ctx, const std::string& udid,
                                          const std::string& service_name) {
  if (!valid_service_name(service_name)) return fail(invalid());
  return exclusive(ctx, udid, [&]() -> Result<model::Attachment> {
    auto hello = o_.RPC->Hello(ctx);
    if (!hello) return fail(hello.error());
    auto d = describe(ctx, "attach", udid);
    if (!d) return fail(d.error());
    std::int64_t pid = 0;
    auto shared = o_.RPC->Call(ctx, "startSurfaceShare", json::Value{{"udid", udid}, {"serviceName", service_name}},
                               [&](const json::Ordered* result) -> Result<void> {
                                 if (!result || !result->is_object()) return fail(failed());
                                 auto p = result->find("pid");
                                 if (p == result->end() || !p->is_number_integer()) return fail(failed());
                                 pid = p->get<std::int64_t>();
                                 return {};
                               });
    if (shared && pid != hello->PID) shared = fail(failed());
    if (!shared) {
      rollback_attach(ctx, udid);
      return fail(shared.error());
    }
    changed(udid);
    return model::Attachment{*d, hello->PID};
  });
}

Result<void> Service::apply(const Context& ctx, const std::string& udid, const model::InputEvent& ev) {
  if (auto e = ctx.err()) return fail(*e);
  if (auto ok = ev.Validate(); !ok) return fail(ok.error());
  auto r = o_.RPC->Call(ctx, ev.Type, ev.Params(udid), {});
  const bool touch = ev.Type == "touch";
  if (!r) {
    if (touch && any_code(r.error(), {model::kHidUnavailable, model::kNotAttached, model::kNotBooted})) {
      std::lock_guard lock(mu_);
      if (auto it = devices_.find(udid); it != devices_.end()) it->second->touch.reset();
    }
    return fail(r.error());
  }
  if (touch) {
    std::lock_guard lock(mu_);
    if (auto it = devices_.find(udid); it != devices_.end()) {
      if (ev.Phase == "up") {
        it->second->touch.reset();
      } else {
        it->second->touch = ev;
      }
    }
  }
  return {};
}

Result<void> Service::release_touch(const Context& ctx, const std::string& udid) {
  std::optional<model::InputEvent> held;
  {
    std::lock_guard lock(mu_);
    if (auto it = devices_.find(udid); it != devices_.end()) held = it->second->touch;
  }
  if (!held) return {};
  held->Phase = "up";
  auto r = apply(ctx, udid, *held);
  if (r) return {};
  if (any_code(r.error(), {model::kNotAttached, model::kNotBooted, model::kNotFound})) {
    std::lock_guard lock(mu_);
    if (auto it = devices_.find(udid); it != devices_.end()) it->second->touch.reset();
    return {};
  }
  return r;
}

Result<void> Service::Input(const Context& ctx, const std::string& udid,
                            const std::vector<model::InputEvent>& events) {
  if (events.empty() || events.size() > kMaxBatch) return fail(invalid());
  return exclusive(ctx, udid, [&]() -> Result<void> {
    for (std::size_t i = 0; i < events.size(); ++i) {
      if (auto r = apply(ctx, udid, events[i]); !r) {
        return fail(model::make_input_error(static_cast<int>(i), r.error()));
      }
    }
    return {};
  });
}

Result<void> Service::Button(const Context& ctx, const std::string& udid, const std::string& button) {
  if (!one_of(button, kButtons)) return fail(invalid());
  return exclusive(ctx, udid,
                   [&] { return o_.RPC->Call(ctx, "button", json::Value{{"udid", udid}, {"button", button}}, {}); });
}

Result<model::Device> Service::Rotate(const Context& ctx, const std::string& udid, const std::string& orientation) {
  if (!one_of(orientation, kOrientations)) return fail(invalid());
  return exclusive(ctx, udid, [&]() -> Result<model::Device> {
    auto d = read(ctx, "rotate", json::Value{{"udid", udid}, {"orientation", orientation}});
    if (!d) return fail(d.error());
    changed(udid);
    return decorate(ctx, *d);
  });
}

Result<std::string> Service::capture(const Context& ctx, const std::string& udid) {
  if (!ValidUDID(udid)) return fail(invalid());
  std::error_code ec;
  fsys::path parent = o_.TempDir.empty() ? fsys::temp_directory_path(ec) : o_.TempDir;
  if (ec) return fail(failed());
  std::string pattern = (parent / "hk-device-png-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return fail(failed());
  TempFolder folder{pattern};
  const fsys::path frame = folder.path / "frame.png";
  if (auto r = o_.RPC->Call(ctx, "screenshot", json::Value{{"udid", udid}, {"path", frame.string()}}, {}); !r) {
    return fail(r.error());
  }
  auto bytes = fs::read_file(frame);
  if (!bytes || bytes->size() < sizeof kPNGSignature ||
      std::string_view(*bytes).substr(0, sizeof kPNGSignature) !=
          std::string_view(reinterpret_cast<const char*>(kPNGSignature), sizeof kPNGSignature)) {
    return fail(failed());
  }
  return std::move(*bytes);
}

Result<std::string> Service::PNG(const Context& ctx, const std::string& udid) { return capture(ctx, udid); }

Result<std::string> Service::Screenshot(const Context& ctx, const std::string& udid) {
  return exclusive(ctx, udid, [&]() -> Result<std::string> {
    auto d = describe(ctx, "describeDevice", udid);
    if (!d) return fail(d.error());
    auto bytes = capture(ctx, udid);
    if (!bytes) return fail(bytes.error());
    if (auto ok = fs::mkdir_all(o_.Desktop, 0700); !ok) return fail(failed());
    const std::string base = safe_name(d->Name) + " " + stamp(o_.Now());
    auto path = save_unique(o_.Desktop, base, *bytes);
    if (!path) return fail(path.error());
    return path->string();
  });
}

void Service::Observe(const Context& ctx, Notifications& source) {
  auto sub = source.Subscribe();
  observers_.emplace_back([this, ctx, sub](std::stop_token stop) {
    const Context c = ctx.with_stop(stop);
    while (auto n = sub.queue->Next(c)) {
      const auto& p = n->Params;
      if (!p.is_object()) continue;
      std::string udid, code;
      auto u = p.find("udid");
      auto k = p.find("code");
      if ((u != p.end() && !u->is_string()) || (k != p.end() && !k->is_string())) continue;
      if (u != p.end()) udid = u->get<std::string>();
      if (k != p.end()) code = k->get<std::string>();
      if (n->Method == "helperError") log::warn("tessdrive error", {{"code", code}, {"udid", udid}});
      if (ValidUDID(udid)) changed(udid);
    }
    if (sub.unsubscribe) sub.unsubscribe();
  });
}

}  // namespace morvalix::device
