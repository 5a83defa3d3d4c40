#include "tests/support/tray_watcher.h"

namespace morvalix::testing {

namespace {

constexpr const char* kName = "org.kde.StatusNotifierWatcher";
constexpr const char* kPath = "/StatusNotifierWatcher";
constexpr const char* kInterfaceXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";
constexpr guint32 kDoNotQueue = 4;
constexpr guint32 kPrimaryOwner = 1;

}  // namespace

TrayWatcher::TrayWatcher(Options options) : options_(options) {
  thread_ = std::thread([this] { run(); });
  std::unique_lock lock(mu_);
  ready_cv_.wait(lock, [this] { return ready_; });
}

TrayWatcher::~TrayWatcher() {
  // A quit made before the thread enters g_main_loop_run is lost (the run
  // marks the loop running again) and the thread then polls for good: a
  // source on the loop's own context quits it from inside, whenever the loop
  // gets there. (g_main_context_invoke would run it here, on a context no
  // thread holds yet.)
  if (loop_) {
    GSource* quit = g_idle_source_new();
    g_source_set_callback(
        quit,
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_, nullptr);
    g_source_attach(quit, context_);
    g_source_unref(quit);
  }
  thread_.join();
}

std::vector<std::string> TrayWatcher::items() const {
  std::lock_guard lock(mu_);
  return items_;
}

void TrayWatcher::leave() {
  if (!bus_) return;
  GVariant* r = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "ReleaseName", g_variant_new("(s)", kName),
                                            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (r) g_variant_unref(r);
}

void TrayWatcher::run() {
  context_ = g_main_context_new();
  g_main_context_push_thread_default(context_);
  loop_ = g_main_loop_new(context_, FALSE);
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (address) {
    bus_ = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_free(address);
  }
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kInterfaceXml, nullptr);
  guint object = 0;
  if (bus_ && node) {
    static const GDBusInterfaceVTable vtable = {on_call, on_get, nullptr, {}};
    object = g_dbus_connection_register_object(bus_, kPath, node->interfaces[0], &vtable, this, nullptr, nullptr);
    GVariant* r = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "RequestName",
                                              g_variant_new("(su)", kName, kDoNotQueue), G_VARIANT_TYPE("(u)"),
                                              G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (r) {
      guint32 reply = 0;
      g_variant_get(r, "(u)", &reply);
      owned_ = object != 0 && reply == kPrimaryOwner;
      g_variant_unref(r);
    }
  }
  {
    std::lock_guard lock(mu_);
    ready_ = true;
  }
  ready_cv_.notify_all();
  g_main_loop_run(loop_);
  if (object) g_dbus_connection_unregister_object(bus_, object);
  if (node) g_dbus_node_info_unref(node);
  if (bus_) {
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
  }
  g_main_loop_unref(loop_);
  g_main_context_pop_thread_default(context_);
  g_main_context_unref(context_);
}

void TrayWatcher::on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                          GVariant* params, GDBusMethodInvocation* invocation, gpointer self) {
  auto* w = static_cast<TrayWatcher*>(self);
  const gchar* service = nullptr;
  g_variant_get(params, "(&s)", &service);
  if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
    std::lock_guard lock(w->mu_);
    w->items_.push_back(std::string(sender ? sender : "") + " " + service);
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* TrayWatcher::on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                              GError**, gpointer self) {
  auto* w = static_cast<TrayWatcher*>(self);
  if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) {
    // A slow watcher: this thread answers nothing else meanwhile.
    if (w->options_.delay.count() > 0) g_usleep(static_cast<gulong>(w->options_.delay.count()) * 1000);
    return g_variant_new_boolean(w->options_.host);
  }
  if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
  std::lock_guard lock(w->mu_);
  for (const auto& item : w->items_) g_variant_builder_add(&b, "s", item.c_str());
  return g_variant_builder_end(&b);
}

}  // namespace morvalix::testing
