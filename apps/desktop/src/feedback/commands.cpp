/*
 * Sends feedback reports for the signed-in user and reports the state of the outbox. submit() and
 * status() both take the feedback lock, then build a context of user, outbox and provider, and
 * deliver through a sender made from it. The rest works out a system version in the form the
 * reports accept.
 */
#include "apps/desktop/src/feedback/commands.h"

#include <sys/utsname.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <sstream>

#include <re2/re2.h>

#include "apps/desktop/src/account/feedback.h"
#include "common/json/json.h"

namespace morvalix::desktop::feedback {

namespace {

const char* const kOsRelease[] = {"/etc/os-release", "/usr/lib/os-release"};

std::unexpected<Failure> as_failure(const Error& e) { return std::unexpected(Failure::account(e)); }

// Holds references to both arguments, so the sender must not outlive the call that made them.
Sender sender(const App& app, const Context& c) {
  return [&app, &c](const json::Ordered& body) {
    auto vault = app.account->vault();
    return account::send(*vault, *app.state->cache, *c.provider, c.user.device_id, body);
  };
}

// Two or three groups of one to three digits: "22.04" fits, "22" does not.
bool fits_schema(const std::string& v) {
  static const re2::RE2 pattern(R"(\d{1,3}\.\d{1,3}(?:\.\d{1,3})?)");
  return re2::RE2::FullMatch(v, pattern);
}

}  // namespace

std::string Snapshot::json() const {
  json::Writer w;
  w.begin_object()
      .member("enabled", enabled)
      .member("email", email)
      .member("app_version", app_version)
      .member("macos_version", system_version)
      .key("pending")
      .unsigned_integer(pending)
      .key("error");
  if (error) {
    w.raw(error->json());
  } else {
    w.null();
  }
  return w.end_object().take();
}

Answer<Context> context(const App& app) {
  auto provider = app.account->provider();
  if (!provider) return as_failure(provider.error());
  auto vault = app.account->vault();
  auto who = account::status(*vault, *app.state->cache, **provider);
  // Only an unreachable service falls back to the saved sign-in; any other error is returned
  // below. With nothing saved, `who` holds no user and the answer is unauthorized.
  if (!who && who.error().is(account::ErrConnectionFailed)) {
    // The service is out of reach: who was signed in last, from the item.
    auto saved = account::load(*vault);
    if (!saved) return as_failure(saved.error());
    who = *saved ? std::optional<account::User>(account::user(**saved)) : std::nullopt;
  }
  if (!who) return as_failure(who.error());
  if (!*who || (*who)->device_id.empty()) return refuse(kUnauthorized);
  auto folder = app.data_folder();
  if (!folder) return refuse(kStorage);
  auto outbox = Outbox::load(*folder / kOutboxFile);
  if (!outbox) return std::unexpected(std::move(outbox.error()));
  return Context{std::move(**who), std::move(*outbox), std::move(*provider)};
}

// Ties a queued report to provider and device, so status() leaves out items queued under another
// sign-in.
std::string owner_key(const Context& c) { return c.provider->identity() + "#" + c.user.device_id; }

Answer<Delivery> submit(const App& app, Feedback& f, json::Ordered report) {
  // Taken before context() loads the outbox and held until the delivery is over, so submit() and
  // status() never work on two loaded copies at once.
  auto held = f.lock.lock();
  if (!held) return refuse(kBusy);
  auto c = context(app);
  if (!c) return std::unexpected(std::move(c.error()));
  return feedback::submit(c->outbox, owner_key(*c), std::move(report), sender(app, *c));
}

Answer<Snapshot> status(const App& app, Feedback& f, bool flush) {
  auto held = f.lock.lock();
  if (!held) return refuse(kBusy);
  Snapshot s;
  s.app_version = app.version;
  s.system_version = app.system_version ? app.system_version() : os_version();
  auto c = context(app);
  if (!c) {
    // Being signed out or disabled is a normal state here: the snapshot goes back with just the
    // versions filled in.
    if (c.error().code == kUnauthorized || c.error().code == kDisabled) return s;
    return std::unexpected(std::move(c.error()));
  }
  const std::string owner = owner_key(*c);
  if (flush) {
    // A failed flush does not fail the command; its error travels in the snapshot, and the count
    // below shows what is still queued.
    if (auto r = c->outbox.flush(owner, now_seconds(), sender(app, *c)); !r) s.error = std::move(r.error());
  }
  s.enabled = true;
  s.email = c->user.email;
  s.pending = static_cast<std::size_t>(
      std::ranges::count_if(c->outbox.items, [&](const Pending& p) { return p.owner == owner; }));
  return s;
}

std::optional<std::string> os_release_version(std::string_view text) {
  std::optional<std::string> found;
  std::istringstream lines{std::string(text)};
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("VERSION_ID=")) continue;
    // 11 is the length of "VERSION_ID=". A matching pair of quotes is removed below, and a later
    // line replaces an earlier one.
    std::string v = line.substr(11);
    while (!v.empty() && (v.back() == '\r' || v.back() == ' ')) v.pop_back();
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
      v = v.substr(1, v.size() - 2);
    }
    found = std::move(v);
  }
  return found;
}

std::string os_version_of(const std::optional<std::string>& version_id, std::string_view kernel_release) {
  if (version_id) {
    std::string v = *version_id;
    // A bare "12" becomes "12.0" to fit the schema; a word such as "rolling" does not fit and
    // leaves the choice to the kernel release.
    if (!v.empty() && std::ranges::all_of(v, [](char c) { return c >= '0' && c <= '9'; })) v += ".0";
    if (fits_schema(v)) return v;
  }
  std::string major, minor;
  static const re2::RE2 kernel(R"((\d{1,3})\.(\d{1,3}).*)");
  // "6.8.0-45-generic" gives "6.8"; a release that does not match gives an empty string.
  if (re2::RE2::FullMatch(std::string(kernel_release), kernel, &major, &minor)) return major + "." + minor;
  return {};
}

std::string os_version() {
  static std::once_flag once;
  static std::string version;
  std::call_once(once, [] {
    std::optional<std::string> id;
    for (const char* path : kOsRelease) {
      std::ifstream in(path);
      if (!in) continue;
      std::ostringstream text;
      text << in.rdbuf();
      id = os_release_version(text.str());
      // The first file that opens decides, even when it has no VERSION_ID.
      break;
    }
    utsname u{};
    const std::string release = ::uname(&u) == 0 ? u.release : "";
    version = os_version_of(id, release);
  });
  return version;
}

}  // namespace morvalix::desktop::feedback
