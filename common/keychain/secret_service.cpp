#include "common/keychain/secret_service.h"

// The calls by item path (secret-paths.h) sit behind this guard; they have
// kept their form since libsecret 0.18.
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>

#include <algorithm>
#include <array>
#include <string>

#include "common/log/log.h"

namespace morvalix::keychain {

namespace {

constexpr const char* kItemInterface = "org.freedesktop.Secret.Item";
constexpr const char* kPropertiesInterface = "org.freedesktop.DBus.Properties";
// The bus's own default (25 s), as libsecret's calls have.
constexpr int kCallTimeout = -1;

const SecretSchema* schema() {
  // Matched by the attributes alone (not the schema name), so an item that
  // another tool stored under the same service and account is the same item.
  static const SecretSchema* s =
      secret_schema_new(kSchemaName, SECRET_SCHEMA_DONT_MATCH_NAME, "service", SECRET_SCHEMA_ATTRIBUTE_STRING,
                        "account", SECRET_SCHEMA_ATTRIBUTE_STRING, nullptr);
  return s;
}

// The lookup attributes; the table copies nothing, so the strings must
// outlive it.
class Attributes {
 public:
  Attributes(std::string_view service, std::string_view account) : service_(service), account_(account) {
    table_ = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(table_, const_cast<char*>("service"), service_.data());
    g_hash_table_insert(table_, const_cast<char*>("account"), account_.data());
  }
  ~Attributes() { g_hash_table_unref(table_); }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
  GHashTable* get() const { return table_; }

 private:
  std::string service_, account_;
  GHashTable* table_;
};

// The bus or the service is not there at all, as opposed to a refusal by a
// service that answered.
bool unavailable(const GError* e) {
  if (e->domain == G_IO_ERROR) return true;
  if (e->domain != G_DBUS_ERROR) return false;
  switch (e->code) {
    case G_DBUS_ERROR_SERVICE_UNKNOWN:
    case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
    case G_DBUS_ERROR_NO_SERVER:
    case G_DBUS_ERROR_NO_REPLY:
    case G_DBUS_ERROR_TIMEOUT:
    case G_DBUS_ERROR_TIMED_OUT:
    case G_DBUS_ERROR_DISCONNECTED:
    case G_DBUS_ERROR_FILE_NOT_FOUND:
    case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
    case G_DBUS_ERROR_SPAWN_FORK_FAILED:
    case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
    case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
    case G_DBUS_ERROR_SPAWN_FAILED:
    case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
    case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
    case G_DBUS_ERROR_SPAWN_NO_MEMORY:
      return true;
    default:
      return false;
  }
}

// The service answered that the item at a path is not (or no longer) there
// to be read: removed, or locked since it was found.
bool item_gone(const GError* e) {
  static constexpr std::array<std::string_view, 4> kGone = {
      "org.freedesktop.DBus.Error.UnknownMethod", "org.freedesktop.DBus.Error.UnknownObject",
      "org.freedesktop.Secret.Error.NoSuchObject", "org.freedesktop.Secret.Error.IsLocked"};
  gchar* name = g_dbus_error_get_remote_error(e);
  if (!name) return false;
  const std::string_view n(name);
  const bool gone = std::find(kGone.begin(), kGone.end(), n) != kGone.end();
  g_free(name);
  return gone;
}

// The two replies of one read; both calls always complete (each has its
// timeout), so the struct outlives its callbacks.
struct Replies {
  GVariant* secret = nullptr;
  GVariant* attributes = nullptr;
  GError* secret_error = nullptr;
  GError* attributes_error = nullptr;
  int pending = 2;
  Replies() = default;
  Replies(const Replies&) = delete;
  Replies& operator=(const Replies&) = delete;
  ~Replies() {
    if (secret) g_variant_unref(secret);
    if (attributes) g_variant_unref(attributes);
    if (secret_error) g_error_free(secret_error);
    if (attributes_error) g_error_free(attributes_error);
  }
};

void on_secret(GObject* bus, GAsyncResult* res, gpointer data) {
  auto* r = static_cast<Replies*>(data);
  r->secret = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), res, &r->secret_error);
  --r->pending;
}

void on_attributes(GObject* bus, GAsyncResult* res, gpointer data) {
  auto* r = static_cast<Replies*>(data);
  r->attributes = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), res, &r->attributes_error);
  --r->pending;
}

// The item's attributes (a "(v)" reply holding a{ss}) name this service and
// account.
bool carries(GVariant* reply, std::string_view service, std::string_view account) {
  GVariant* dict = nullptr;
  g_variant_get(reply, "(v)", &dict);
  bool ours = false;
  if (g_variant_is_of_type(dict, G_VARIANT_TYPE("a{ss}"))) {
    const char* s = nullptr;
    const char* a = nullptr;
    ours = g_variant_lookup(dict, "service", "&s", &s) && g_variant_lookup(dict, "account", "&s", &a) &&
           service == s && account == a;
  }
  g_variant_unref(dict);
  return ours;
}

// libsecret keeps its connection to the service for the process; once the
// daemon behind it has gone (restarted), the first call fails as
// unavailable and drops it (convert), and the call is made once more on a
// new one.
template <typename Attempt>
auto once_more(Attempt&& attempt) -> decltype(attempt()) {
  auto r = attempt();
  if (r || !r.error().is(ErrUnavailable)) return r;
  return attempt();
}

}  // namespace

struct SecretServiceBackend::GlibError {
  GError* e = nullptr;
  ~GlibError() {
    if (e) g_error_free(e);
  }
};

// The process's Secret Service proxy (a reference of our own) with the
// session libsecret opened on it, and the context the replies of a read are
// dispatched to while the calling thread waits for them.
struct SecretServiceBackend::Session {
  SecretService* service;
  GMainContext* context;
  explicit Session(SecretService* s) : service(s), context(g_main_context_new()) {}
  ~Session() {
    g_object_unref(service);
    g_main_context_unref(context);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  enum class Read { value, stale, broken };

  // One exchange: the item's secret and then its attributes, both sent
  // before either reply is awaited. Asking the secret first means a path
  // handed to another item in between fails the attribute check that
  // follows; the other item's secret is never decoded. `value` is set (to
  // nothing for a secret that is not text) on Read::value; Read::stale when
  // the item is gone, locked or no longer ours; Read::broken when the bus,
  // the daemon or the session failed, with the cause in `err`.
  Read read(const std::string& path, std::string_view svc, std::string_view account,
            std::optional<std::string>& value, GlibError& err) const {
    Replies r;
    if (!send(path, context, r, err)) return Read::broken;
    wait(context, r);
    return decode(r, svc, account, value, err);
  }

  // Sends the read's two calls; their replies are dispatched to `ctx`, which
  // the caller iterates (wait) before `r` goes. False, with the cause in
  // `err`, when no session is open.
  bool send(const std::string& path, GMainContext* ctx, Replies& r, GlibError& err) const {
    const gchar* session_path = secret_service_get_session_dbus_path(service);
    if (!session_path) {
      err.e = g_error_new_literal(G_DBUS_ERROR, G_DBUS_ERROR_FAILED, "no session open with the secret service");
      return false;
    }
    GDBusProxy* proxy = G_DBUS_PROXY(service);
    GDBusConnection* bus = g_dbus_proxy_get_connection(proxy);
    const gchar* name = g_dbus_proxy_get_name(proxy);
    g_main_context_push_thread_default(ctx);
    g_dbus_connection_call(bus, name, path.c_str(), kItemInterface, "GetSecret", g_variant_new("(o)", session_path),
                           G_VARIANT_TYPE("((oayays))"), G_DBUS_CALL_FLAGS_NONE, kCallTimeout, nullptr, on_secret, &r);
    g_dbus_connection_call(bus, name, path.c_str(), kPropertiesInterface, "Get",
                           g_variant_new("(ss)", kItemInterface, "Attributes"), G_VARIANT_TYPE("(v)"),
                           G_DBUS_CALL_FLAGS_NONE, kCallTimeout, nullptr, on_attributes, &r);
    g_main_context_pop_thread_default(ctx);
    return true;
  }

  static void wait(GMainContext* ctx, Replies& r) {
    g_main_context_push_thread_default(ctx);
    while (r.pending > 0) g_main_context_iteration(ctx, TRUE);
    g_main_context_pop_thread_default(ctx);
  }

  // What the replies say (see read).
  Read decode(Replies& r, std::string_view svc, std::string_view account, std::optional<std::string>& value,
              GlibError& err) const {
    if (GError*& failed = r.secret_error ? r.secret_error : r.attributes_error) {
      const bool gone = item_gone(failed);
      std::swap(err.e, failed);
      return gone ? Read::stale : Read::broken;
    }
    if (!carries(r.attributes, svc, account)) return Read::stale;
    GVariant* secret = g_variant_get_child_value(r.secret, 0);
    SecretValue* decoded = secret_service_decode_dbus_secret(service, secret);
    g_variant_unref(secret);
    // A secret the session cannot decrypt: the daemon is not the one the
    // session was opened with.
    if (!decoded) {
      err.e = g_error_new_literal(G_DBUS_ERROR, G_DBUS_ERROR_FAILED, "the secret does not decode with the session");
      return Read::broken;
    }
    // Like libsecret's password calls, a value that is not text is no password.
    const gchar* text = secret_value_get_text(decoded);
    value = text ? std::optional<std::string>(text) : std::nullopt;
    // Wipes libsecret's copy before freeing it.
    secret_value_unref(decoded);
    return Read::value;
  }
};

// A read sent by begin_lookup: the session it was sent on (kept alive even
// if the backend drops it meanwhile) and a context of its own, so reads
// begun on several threads at once each wait for their own replies. Its
// replies are always waited for, also when nobody asks for the value, so
// no callback outlives them.
struct SecretServiceBackend::Pending {
  std::shared_ptr<Session> session;
  GMainContext* context = g_main_context_new();
  Replies replies;
  std::string path, service, account;
  bool sent = false;
  Pending() = default;
  Pending(const Pending&) = delete;
  Pending& operator=(const Pending&) = delete;
  ~Pending() {
    if (sent) Session::wait(context, replies);
    g_main_context_unref(context);
  }
};

SecretServiceBackend::SecretServiceBackend() = default;
SecretServiceBackend::~SecretServiceBackend() = default;

Error SecretServiceBackend::convert(GlibError& err) {
  // GLib's texts name the bus, the service or the item's path, never a secret.
  const std::string cause = err.e && err.e->message ? err.e->message : "unknown error";
  if (err.e && unavailable(err.e)) {
    if (!reported_.exchange(true)) log::warn("keychain unavailable", {{"err", cause}});
    // The next call connects again, to whatever service owns the name then.
    drop_session();
    return Error(std::string(ErrUnavailable.text) + ": " + cause).also(ErrUnavailable);
  }
  return Error(cause);
}

void SecretServiceBackend::drop_session() {
  paths_.clear();
  session_.reset();
  // libsecret keeps one service for the process; this lets its next call
  // open a new one (and a new session) too.
  secret_service_disconnect();
}

Result<void> SecretServiceBackend::store(std::string_view service, std::string_view account, std::string_view value) {
  const Attributes attrs(service, account);
  const std::string label = std::string(service) + " " + std::string(account);
  const std::string secret(value);
  std::lock_guard lock(mu_);
  // The stored item may not be the one last found (replacing one that sat in
  // another collection makes a new item): the next lookup searches.
  paths_.erase({std::string(service), std::string(account)});
  return once_more([&]() -> Result<void> {
    GlibError err;
    if (!secret_password_storev_sync(schema(), attrs.get(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(),
                                     nullptr, &err.e)) {
      return fail(convert(err));
    }
    return {};
  });
}

Result<std::optional<std::string>> SecretServiceBackend::lookup(std::string_view service, std::string_view account) {
  const std::pair<std::string, std::string> key(service, account);
  std::lock_guard lock(mu_);
  if (auto it = paths_.find(key); it != paths_.end() && session_) {
    GlibError err;
    std::optional<std::string> value;
    switch (session_->read(it->second, service, account, value, err)) {
      case Session::Read::value:
        return value;
      case Session::Read::stale:
        paths_.erase(it);
        break;
      case Session::Read::broken:
        // Searched for on a new session; a bus that is gone fails there
        // with its own cause.
        drop_session();
        break;
    }
  }
  // A session held from earlier calls may be one of a daemon that has gone
  // since (gnome-keyring restarted): a search that fails on it and drops it
  // is made once more on a new one.
  const bool held = session_ != nullptr;
  auto found = find(key);
  if (found || !held || session_) return found;
  return find(key);
}

std::optional<SecretBackend::PendingLookup> SecretServiceBackend::begin_lookup(std::string_view service,
                                                                               std::string_view account) {
  auto p = std::make_shared<Pending>();
  p->service = service;
  p->account = account;
  {
    std::lock_guard lock(mu_);
    auto it = paths_.find({p->service, p->account});
    // Not yet found: the search and its read are made by the caller's
    // lookup, which waits for them.
    if (it == paths_.end() || !session_) return std::nullopt;
    p->session = session_;
    p->path = it->second;
  }
  GlibError err;
  p->sent = p->session->send(p->path, p->context, p->replies, err);
  if (!p->sent) return std::nullopt;
  return [this, p]() -> Result<std::optional<std::string>> {
    Session::wait(p->context, p->replies);
    p->sent = false;
    GlibError err;
    std::optional<std::string> value;
    switch (p->session->decode(p->replies, p->service, p->account, value, err)) {
      case Session::Read::value:
        return value;
      case Session::Read::stale: {
        std::lock_guard lock(mu_);
        if (auto it = paths_.find({p->service, p->account}); it != paths_.end() && it->second == p->path) {
          paths_.erase(it);
        }
        break;
      }
      case Session::Read::broken: {
        std::lock_guard lock(mu_);
        if (session_ == p->session) drop_session();
        break;
      }
    }
    // As lookup does with a path that failed: searched for again, on a new
    // session when this one broke.
    return lookup(p->service, p->account);
  };
}

Result<std::optional<std::string>> SecretServiceBackend::find(const std::pair<std::string, std::string>& key) {
  GlibError err;
  if (!session_) {
    SecretService* s = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &err.e);
    if (!s) return fail(convert(err));
    session_ = std::make_shared<Session>(s);
  }
  const Attributes attrs(key.first, key.second);
  gchar** unlocked = nullptr;
  gchar** locked = nullptr;
  const bool searched = secret_service_search_for_dbus_paths_sync(session_->service, schema(), attrs.get(), nullptr,
                                                                  &unlocked, &locked, &err.e);
  std::string path;
  // As libsecret's own lookup: the first unlocked item, else the first
  // locked one once unlocked (which may ask the user).
  if (searched && unlocked && unlocked[0]) {
    path = unlocked[0];
  } else if (searched && locked && locked[0]) {
    path = locked[0];
    const gchar* one[] = {locked[0], nullptr};
    gchar** opened = nullptr;
    const gint n = secret_service_unlock_dbus_paths_sync(session_->service, one, nullptr, &opened, &err.e);
    g_strfreev(opened);
    if (n <= 0) path.clear();
  }
  g_strfreev(unlocked);
  g_strfreev(locked);
  if (err.e || !searched) return fail(convert(err));
  if (path.empty()) return std::optional<std::string>{};

  std::optional<std::string> value;
  switch (session_->read(path, key.first, key.second, value, err)) {
    case Session::Read::value:
      paths_.insert_or_assign(key, std::move(path));
      return value;
    case Session::Read::stale:
      // Removed or locked again since the search.
      return std::optional<std::string>{};
    case Session::Read::broken:
      break;
  }
  Error e = convert(err);
  drop_session();
  return fail(std::move(e));
}

Result<void> SecretServiceBackend::clear(std::string_view service, std::string_view account) {
  const Attributes attrs(service, account);
  std::lock_guard lock(mu_);
  paths_.erase({std::string(service), std::string(account)});
  return once_more([&]() -> Result<void> {
    GlibError err;
    // False without an error: there was nothing to remove.
    secret_password_clearv_sync(schema(), attrs.get(), nullptr, &err.e);
    if (err.e) return fail(convert(err));
    return {};
  });
}

}  // namespace morvalix::keychain
