#include "common/keychain/secret_service.h"

#include <libsecret/secret.h>

#include <string>

#include "common/log/log.h"

namespace morvalix::keychain {

namespace {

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

}  // namespace

struct SecretServiceBackend::GlibError {
  GError* e = nullptr;
  ~GlibError() {
    if (e) g_error_free(e);
  }
};

SecretServiceBackend::SecretServiceBackend() = default;
SecretServiceBackend::~SecretServiceBackend() = default;

Error SecretServiceBackend::convert(GlibError& err) {
  // GLib's texts name the bus, the service or the item's path, never a secret.
  const std::string cause = err.e && err.e->message ? err.e->message : "unknown error";
  if (err.e && unavailable(err.e)) {
    if (!reported_.exchange(true)) log::warn("keychain unavailable", {{"err", cause}});
    return Error(std::string(ErrUnavailable.text) + ": " + cause).also(ErrUnavailable);
  }
  return Error(cause);
}

Result<void> SecretServiceBackend::store(std::string_view service, std::string_view account, std::string_view value) {
  const Attributes attrs(service, account);
  const std::string label = std::string(service) + " " + std::string(account);
  const std::string secret(value);
  GlibError err;
  std::lock_guard lock(mu_);
  if (!secret_password_storev_sync(schema(), attrs.get(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(),
                                   nullptr, &err.e)) {
    return fail(convert(err));
  }
  return {};
}

Result<std::optional<std::string>> SecretServiceBackend::lookup(std::string_view service, std::string_view account) {
  const Attributes attrs(service, account);
  GlibError err;
  std::lock_guard lock(mu_);
  gchar* found = secret_password_lookupv_sync(schema(), attrs.get(), nullptr, &err.e);
  if (err.e) return fail(convert(err));
  if (!found) return std::optional<std::string>{};
  std::optional<std::string> value(found);
  // Wipes libsecret's copy before freeing it.
  secret_password_free(found);
  return value;
}

Result<void> SecretServiceBackend::clear(std::string_view service, std::string_view account) {
  const Attributes attrs(service, account);
  GlibError err;
  std::lock_guard lock(mu_);
  // False without an error: there was nothing to remove.
  secret_password_clearv_sync(schema(), attrs.get(), nullptr, &err.e);
  if (err.e) return fail(convert(err));
  return {};
}

}  // namespace morvalix::keychain
