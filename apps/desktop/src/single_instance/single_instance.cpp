/*
 * Decides over the session bus whether this process is the first desktop of its instance, and lets
 * a later one call the first. Claim::take derives the names, puts an object on the bus and then
 * asks for the bus name; the answer decides whether the claim keeps its Owner. A claim left
 * without one uses present to call the object of the process that holds the name. That call
 * arrives in Owner::on_call, which runs on_present before it answers.
 */
#include "apps/desktop/src/single_instance/single_instance.h"

#include <fmt/format.h>

namespace morvalix::desktop::single_instance {

namespace {

// RequestName's flag and answers (the D-Bus specification's values).
constexpr guint32 kDoNotQueue = 4;
constexpr guint32 kPrimaryOwner = 1;
// An answer, not to be mixed up with the request flag of the same value above.
constexpr guint32 kAlreadyOwner = 4;

// Takes over the error and frees it, so the caller's pointer must not be used afterwards. A null
// error gives a fixed text.
std::string error_text(GError* e) {
  std::string text = e ? e->message : "unknown error";
  g_clear_error(&e);
  return text;
}

}  // namespace

Result<Names> names_for(std::string_view identifier) {
  const std::string id(identifier);
  // A bus name may hold "-", an interface name and a path may not.
  std::string interface = id;
  // Dashes go first because the path is built from the result: org.example.my-app gives the
  // interface org.example.my_app and then the path /org/example/my_app. The bus name keeps its
  // dash.
  for (char& c : interface) {
    if (c == '-') c = '_';
  }
  std::string path = "/" + interface;
  for (char& c : path) {
    if (c == '.') c = '/';
  }
  if (!g_dbus_is_name(id.c_str()) || g_dbus_is_unique_name(id.c_str()) ||
      !g_dbus_is_interface_name(interface.c_str()) || !g_variant_is_object_path(path.c_str())) {
    return fail(fmt::format("instance identifier not a bus name: {}", id));
  }
  return Names{id, path, interface};
}

Owner::~Owner() {
  // The object goes before the connection it is registered on. An id of 0 means nothing was
  // registered.
  if (object_) g_dbus_connection_unregister_object(bus_, object_);
  if (bus_) g_object_unref(bus_);
}

void Owner::on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                    GDBusMethodInvocation* invocation, gpointer self) {
  // self is the pointer given at registration. It stays good when a Claim is moved, because the
  // Owner lives on the heap.
  if (g_strcmp0(method, kPresentMethod) == 0) static_cast<Owner*>(self)->on_present();
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

Result<Claim> Claim::take(std::string_view identifier) {
  auto names = names_for(identifier);
  if (!names) return fail(names.error());
  // The owner is set from the start, so each early return below leaves this process as the first.
  Claim claim{std::unique_ptr<Owner>(new Owner()), *names};
  // Without a bus, or without an answer, this desktop runs as the first,
  // silently: what start-up writes on standard error is its failure alone.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return claim;
  Owner& owner = *claim.owner;
  owner.bus_ = bus;
  // The object is there before the name is: a later launch may call it at once.
  const std::string xml = fmt::format(R"(<node><interface name="{}"><method name="{}"/></interface></node>)",
                                      names->interface, kPresentMethod);
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml.c_str(), nullptr);
  if (node) {
    static const GDBusInterfaceVTable vtable = {Owner::on_call, nullptr, nullptr, {}};
    owner.object_ = g_dbus_connection_register_object(bus, names->path.c_str(), node->interfaces[0], &vtable, &owner,
                                                      nullptr, nullptr);
    // The registration holds its own reference to the interface description, so the node can go.
    g_dbus_node_info_unref(node);
  }
  GVariant* got = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "RequestName",
                                              g_variant_new("(su)", names->bus_name.c_str(), kDoNotQueue),
                                              G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  if (!got) return claim;
  guint32 reply = 0;
  g_variant_get(got, "(u)", &reply);
  g_variant_unref(got);
  // With queueing refused, a name held by another connection is answered with 3. Dropping the
  // owner then also unregisters the object. "Already owner" means this same connection asked
  // before, so it stays the first.
  if (reply != kPrimaryOwner && reply != kAlreadyOwner) claim.owner.reset();
  return claim;
}

Result<void> Claim::present() const {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) return fail(fmt::format("present: {}", error_text(error)));
  const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(kPresentLimit).count();
  // Without auto start the bus will not launch a service to own the name; if the owner has gone,
  // the call fails.
  GVariant* got = g_dbus_connection_call_sync(bus, names.bus_name.c_str(), names.path.c_str(),
                                              names.interface.c_str(), kPresentMethod, nullptr, nullptr,
                                              G_DBUS_CALL_FLAGS_NO_AUTO_START, static_cast<gint>(limit), nullptr,
                                              &error);
  g_object_unref(bus);
  if (!got) return fail(fmt::format("present: {}", error_text(error)));
  g_variant_unref(got);
  return {};
}

}  // namespace morvalix::desktop::single_instance
