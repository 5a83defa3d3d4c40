/*
 * Sends notices to the desktop's notification server and turns the server's signals back into
 * clicks. send() and remove() first ask whether a server is there, then queue a job; the worker
 * thread makes the blocking bus calls. Two maps, guarded by mu_, pair each notice's id with the
 * server's number for it: deliver() fills them, close() reads them, and on_signal() uses them to
 * recognise its own notices and clears them when the server reports one closed.
 */
#include "apps/desktop/src/notify_open/notify_open.h"

#include <cstdio>
#include <condition_variable>
#include <deque>
#include <stop_token>
#include <string_view>

#include "common/json/json.h"
#include "common/threads/threads.h"

namespace morvalix::desktop::notify_open {

namespace {

constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
constexpr const char* kAppName = "Halvorek";
// The server's own default lifetime for a notification.
constexpr gint32 kServerTimeout = -1;
// A bus call that gets no answer within this long is taken as failed.
constexpr gint kCallTimeoutMs = 10000;

bool blank(std::string_view s) { return s.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos; }

// Takes over the error and frees it, so callers must not touch it afterwards. Null is accepted.
void print_error(const char* what, GError* error) {
  std::fprintf(stderr, "Halvorek notification %s failed: %s\n", what, error ? error->message : "no answer");
  if (error) g_error_free(error);
}

}  // namespace

std::string click_json(const Click& click) {
  json::Writer w;
  w.begin_object().member("id", click.id).member("action", click.action).end_object();
  return w.take();
}

std::string body_text(const OsNotice& notice, bool markup) {
  std::string out;
  for (const std::string* part : {&notice.subtitle, &notice.body}) {
    if (part->empty()) continue;
    // The break is added only when something already stands before it, so a body without a
    // subtitle does not begin with an empty line.
    if (!out.empty()) out += '\n';
    if (markup) {
      gchar* escaped = g_markup_escape_text(part->c_str(), static_cast<gssize>(part->size()));
      out += escaped;
      g_free(escaped);
    } else {
      out += *part;
    }
  }
  return out;
}

// One thread that runs the bus calls in the order they were queued, so a
// removal always finds the notice sent before it.
struct Notifier::Worker {
  std::mutex mu;
  std::condition_variable_any wake;
  std::deque<std::function<void()>> jobs;
  threads::ThreadSet thread;

  Worker() {
    thread.start([this](std::stop_token stop) {
      while (true) {
        std::function<void()> job;
        {
          std::unique_lock lock(mu);
          if (!wake.wait(lock, stop, [this] { return !jobs.empty(); })) return;
          job = std::move(jobs.front());
          jobs.pop_front();
        }
        // Run with the lock released, so post() never waits behind a bus call that may take ten
        // seconds.
        job();
      }
    });
  }
  // Jobs still queued at the end are dropped: the process is going.
  ~Worker() {
    thread.request_stop();
    thread.join();
  }
  void post(std::function<void()> job) {
    {
      std::lock_guard lock(mu);
      jobs.push_back(std::move(job));
    }
    wake.notify_one();
  }
};

Notifier::Notifier() {
  GError* error = nullptr;
  bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus_) {
    if (error) g_error_free(error);
    return;
  }
  // With no member named, both signals this class handles arrive through one subscription and
  // on_signal tells them apart. Naming the sender keeps out signals from programs that do not own
  // the server's name.
  watch_ = g_dbus_connection_signal_subscribe(bus_, kName, kInterface, nullptr, kPath, nullptr,
                                                     G_DBUS_SIGNAL_FLAGS_NONE, on_signal, this, nullptr);
  // Exists whenever bus_ does, which is why send() and remove() may use it once is_bundled() has
  // said yes.
  worker_ = std::make_unique<Worker>();
}

Notifier::~Notifier() {
  // The worker goes first: its destructor joins the thread, whose jobs still use bus_ and the id
  // maps.
  worker_.reset();
  if (bus_) {
    if (watch_) g_dbus_connection_signal_unsubscribe(bus_, watch_);
    g_object_unref(bus_);
  }
}

// Asks the bus afresh on every call, so a server that starts or leaves later is noticed. The call
// blocks the caller until the bus answers or the timeout runs out. A server that could be started
// on demand but is not running counts as absent.
bool Notifier::is_bundled() {
  if (!bus_) return false;
  GVariant* reply = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", kName),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr,
                                                nullptr);
  if (!reply) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

// The warning is printed once for each Notifier, the error returned every time.
Result<void> Notifier::unbundled() {
  std::call_once(warned_, [] {
    std::fprintf(stderr,
                 "Halvorek notifications need a notification server on the session bus; use a desktop that "
                 "provides %s (unbundled sender)\n",
                 kName);
  });
  return fail(ErrUnbundled);
}

Result<void> Notifier::send(OsNotice notice) {
  if (!is_bundled()) return unbundled();
  // Success means queued, not shown: a delivery that fails later is only printed to stderr.
  worker_->post([this, notice = std::move(notice)] { deliver(notice); });
  return {};
}

Result<void> Notifier::remove(std::vector<std::string> ids) {
  if (!is_bundled()) return unbundled();
  worker_->post([this, ids = std::move(ids)] { close(ids); });
  return {};
}

void Notifier::deliver(const OsNotice& notice) {
  GError* error = nullptr;
  bool markup = false;
  if (GVariant* caps = g_dbus_connection_call_sync(bus_, kName, kPath, kInterface, "GetCapabilities", nullptr,
                                                   G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs,
                                                   nullptr, &error)) {
    GVariantIter* it = nullptr;
    g_variant_get(caps, "(as)", &it);
    // Points into the reply's own data, so it is not freed and must not be used after caps is
    // released.
    const gchar* cap = nullptr;
    while (g_variant_iter_loop(it, "&s", &cap)) markup = markup || std::string_view(cap) == "body-markup";
    g_variant_iter_free(it);
    g_variant_unref(caps);
  } else {
    // Without the list the body goes as plain text, which every server reads.
    g_error_free(error);
    error = nullptr;
  }

  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  // The list is flat, key then label. One button "later" titled "Later" gives default, "", later,
  // Later; on_signal turns the default key into "open".
  g_variant_builder_add(&actions, "s", "default");
  g_variant_builder_add(&actions, "s", "");
  for (const auto& a : notice.actions) {
    g_variant_builder_add(&actions, "s", a.id.c_str());
    g_variant_builder_add(&actions, "s", a.title.c_str());
  }
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  if (!notice.sound) g_variant_builder_add(&hints, "{sv}", "suppress-sound", g_variant_new_boolean(TRUE));

  // A notice sent again under its id takes the place of the one shown.
  std::uint32_t replaces = 0;
  {
    // Held only for the lookup: on_signal needs the same mutex on its own thread and must not wait
    // for the bus call below.
    std::lock_guard lock(mu_);
    if (auto it = server_ids_.find(notice.id); it != server_ids_.end()) replaces = it->second;
  }
  const std::string body = body_text(notice, markup);
  // Building the arguments uses up both builders, and the call takes the resulting floating value,
  // so neither is freed here.
  GVariant* reply = g_dbus_connection_call_sync(
      bus_, kName, kPath, kInterface, "Notify",
      g_variant_new("(susssasa{sv}i)", kAppName, replaces, "", notice.title.c_str(), body.c_str(), &actions, &hints,
                    kServerTimeout),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
  if (!reply) return print_error("delivery", error);
  guint32 server_id = 0;
  g_variant_get(reply, "(u)", &server_id);
  g_variant_unref(reply);
  std::lock_guard lock(mu_);
  // The server may answer with a new number. If n1 moves from 7 to 9, the entry for 7 has to go,
  // or a late close of 7 would erase n1's link to 9.
  if (replaces != 0 && replaces != server_id) notice_ids_.erase(replaces);
  server_ids_[notice.id] = server_id;
  notice_ids_[server_id] = notice.id;
}

// Unknown ids are passed over and a failed call does not stop the rest. The maps stay as they are
// here; the server's NotificationClosed signal clears them.
void Notifier::close(const std::vector<std::string>& ids) {
  for (const auto& id : ids) {
    std::uint32_t server_id = 0;
    {
      std::lock_guard lock(mu_);
      auto it = server_ids_.find(id);
      if (it == server_ids_.end()) continue;
      server_id = it->second;
    }
    GError* error = nullptr;
    GVariant* reply =
        g_dbus_connection_call_sync(bus_, kName, kPath, kInterface, "CloseNotification", g_variant_new("(u)", server_id),
                                    nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
    if (!reply) {
      print_error("removal", error);
      continue;
    }
    g_variant_unref(reply);
  }
}

void Notifier::on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
                         GVariant* parameters, gpointer self_ptr) {
  auto* self = static_cast<Notifier*>(self_ptr);
  const std::string_view name(signal);
  // The type is checked before unpacking, because g_variant_get needs a value that matches its
  // format string.
  if (name == "NotificationClosed" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
    guint32 server_id = 0, reason = 0;
    g_variant_get(parameters, "(uu)", &server_id, &reason);
    std::lock_guard lock(self->mu_);
    auto it = self->notice_ids_.find(server_id);
    if (it == self->notice_ids_.end()) return;
    // The first erase reads the notice's id through the iterator, so it has to come before the
    // entry itself is erased.
    self->server_ids_.erase(it->second);
    self->notice_ids_.erase(it);
    return;
  }
  if (name != "ActionInvoked" || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) return;
  guint32 server_id = 0;
  const gchar* key = nullptr;
  g_variant_get(parameters, "(u&s)", &server_id, &key);
  Click click;
  {
    // Other programs' notifications are theirs to answer.
    std::lock_guard lock(self->mu_);
    auto it = self->notice_ids_.find(server_id);
    if (it == self->notice_ids_.end()) return;
    if (!blank(it->second)) click.id = it->second;
  }
  click.action = std::string_view(key) == "default" ? "open" : key;
  // Called with mu_ released, so a slow handler does not hold up the worker's deliveries.
  self->on_click(click);
}

}  // namespace morvalix::desktop::notify_open
