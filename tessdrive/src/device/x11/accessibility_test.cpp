// The accessibility reader against a stand-in app on a private bus: the
// bounds that keep a hostile or hung app from holding the read.
#include "tessdrive/src/device/x11/accessibility.h"
#include "tessdrive/src/device/device_layer.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

namespace morvalix::tessdrive::device::x11 {
namespace {

using nlohmann::json;

enum class Shape { small, deep, wide, hung };

// The order matters: elements are served with `interfaces[0]` and the bus object with
// `interfaces[1]`. Component is not declared, so GetExtents fails here and the elements read have
// no frame.
constexpr const char* kIntrospection = R"xml(<node>
  <interface name="org.a11y.atspi.Accessible">
    <method name="GetRoleName"><arg type="s" direction="out"/></method>
    <method name="GetState"><arg type="au" direction="out"/></method>
    <method name="GetChildren"><arg type="a(so)" direction="out"/></method>
    <property name="Name" type="s" access="read"/>
    <property name="AccessibleId" type="s" access="read"/>
  </interface>
  <interface name="org.a11y.Bus">
    <method name="GetAddress"><arg type="s" direction="out"/></method>
  </interface>
</node>)xml";

// An app whose elements are "root" and, below it, by shape: two labels;
// an endless chain; 51 children; or a root that never answers.
class StandIn {
 public:
  // Starts a private bus and a thread that serves the objects on it, and returns only once the bus
  // name has been requested, so a test can read at once.
  explicit StandIn(Shape shape)
      : shape_(shape), context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
    bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
    g_test_dbus_up(bus_);
    // Copied before the thread starts, because the thread connects with it and later answers
    // GetAddress with it.
    address_ = g_test_dbus_get_bus_address(bus_);
    info_ = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    // May be a local of the constructor: the thread sets it once and does not touch it afterwards,
    // and the constructor waits for that.
    std::atomic<bool> ready{false};
    thread_ = std::thread([this, &ready] {
      // GDBus runs the handlers in the context that is the thread's default at registration.
      // Pushed first, it makes them run in this thread's loop while the test's thread blocks in
      // the read.
      g_main_context_push_thread_default(context_);
      conn_ = g_dbus_connection_new_for_address_sync(
          address_.c_str(),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, nullptr);
      static const GDBusInterfaceVTable vtable = {&StandIn::call, &StandIn::property, nullptr, {}};
      static const GDBusSubtreeVTable subtree = {&StandIn::enumerate, &StandIn::introspect, &StandIn::dispatch, {}};
      // The flag lets calls reach any path below the prefix though none is listed, so the endless
      // chain needs no registered nodes.
      g_dbus_connection_register_subtree(conn_, "/org/a11y/atspi/accessible", &subtree,
                                         G_DBUS_SUBTREE_FLAGS_DISPATCH_TO_UNENUMERATED_NODES, this, nullptr, nullptr);
      g_dbus_connection_register_object(conn_, "/org/a11y/bus", info_->interfaces[1], &vtable, this, nullptr,
                                        nullptr);
      // Requested after the objects are registered, so a caller that finds the name finds them
      // too.
      Variant owned(g_dbus_connection_call_sync(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", "org.a11y.Bus", 0u), nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr));
      ready = true;
      g_main_loop_run(loop_);
      g_object_unref(conn_);
      g_main_context_pop_thread_default(context_);
    });
    while (!ready) std::this_thread::yield();
  }
  ~StandIn() {
    // The test's thread does not own the context, so the quit is queued there and also takes
    // effect when the loop has not begun to run yet.
    g_main_context_invoke(context_, [](gpointer loop) -> gboolean {
      g_main_loop_quit(static_cast<GMainLoop*>(loop));
      return G_SOURCE_REMOVE;
    }, loop_);
    // After the join no handler runs, so `held_` and the interface info can be released without a
    // lock.
    thread_.join();
    for (auto* i : held_) g_object_unref(i);
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
    g_dbus_node_info_unref(info_);
    g_test_dbus_down(bus_);
    g_object_unref(bus_);
  }
  const std::string& address() const { return address_; }

 private:
  struct VariantFree {
    void operator()(GVariant* v) const {
      if (v) g_variant_unref(v);
    }
  };
  using Variant = std::unique_ptr<GVariant, VariantFree>;

  static gchar** enumerate(GDBusConnection*, const gchar*, const gchar*, gpointer) {
    // An empty list: the one zeroed slot is its terminator.
    return g_new0(gchar*, 1);
  }
  static GDBusInterfaceInfo** introspect(GDBusConnection*, const gchar*, const gchar*, const gchar*, gpointer data) {
    auto* self = static_cast<StandIn*>(data);
    auto** out = g_new0(GDBusInterfaceInfo*, 2);
    // GDBus drops a reference to each entry when it frees the array, hence the one taken here. The
    // second slot stays null and ends the list.
    out[0] = g_dbus_interface_info_ref(self->info_->interfaces[0]);
    return out;
  }
  static const GDBusInterfaceVTable* dispatch(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                              const gchar*, gpointer* out, gpointer data) {
    // Static, because GDBus uses the table after this function has returned. The pointer stored in
    // `out` reaches the handlers as their `data`.
    static const GDBusInterfaceVTable vtable = {&StandIn::call, &StandIn::property, nullptr, {}};
    *out = data;
    return &vtable;
  }
  static GVariant* property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError**,
                            gpointer) {
    // Every property is an empty string, so the elements read have an empty "AXLabel" and no
    // "AXUniqueId".
    return g_variant_new_string("");
  }
  static void call(GDBusConnection* c, const gchar*, const gchar* path, const gchar*, const gchar* method,
                   GVariant*, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<StandIn*>(data);
    // The last segment of the path names the node: a path ending in "/d7" gives "d7".
    const std::string node = std::string(path).substr(std::string(path).rfind('/') + 1);
    const std::string m = method;
    if (m == "GetAddress") {
      // The same private bus plays both parts, session bus and accessibility bus.
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(s)", self->address_.c_str()));
      return;
    }
    // GetAddress is answered above, so even the hung app is found, and the read stalls only at its
    // first call to the root element.
    if (self->shape_ == Shape::hung && node == "root") {
      self->held_.push_back(G_DBUS_METHOD_INVOCATION(g_object_ref(invocation)));  // never answered
      return;
    }
    if (m == "GetRoleName") {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(s)", node == "root" ? "application" : "label"));
      return;
    }
    if (m == "GetState") {
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE("au"));
      // The four states the reader looks at, so each element comes out enabled and visible.
      g_variant_builder_add(&b, "u", (1u << 8) | (1u << 24) | (1u << 25) | (1u << 30));
      g_variant_builder_add(&b, "u", 0u);
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(au)", &b));
      return;
    }
    // What is left is GetChildren. A node that no branch below matches answers with an empty list.
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(so)"));
    // Children are named by this same connection, so the reader's next calls come back here.
    const char* me = g_dbus_connection_get_unique_name(c);
    auto add = [&](const std::string& child) {
      const std::string p = "/org/a11y/atspi/accessible/" + child;
      g_variant_builder_add(&b, "(so)", me, p.c_str());
    };
    if (self->shape_ == Shape::small && node == "root") {
      add("a");
      add("b");
    } else if (self->shape_ == Shape::deep) {
      // The root leads to d1, d1 to d2, d7 to d8 and so on without end, so only a bound can stop
      // the read.
      add(node == "root" ? "d1" : "d" + std::to_string(std::stoi(node.substr(1)) + 1));
    } else if (self->shape_ == Shape::wide && node == "root") {
      for (int i = 0; i < 51; ++i) add("w" + std::to_string(i));
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(so))", &b));
  }

  Shape shape_;
  GMainContext* context_;
  GMainLoop* loop_;
  GTestDBus* bus_ = nullptr;
  std::string address_;
  GDBusNodeInfo* info_ = nullptr;
  GDBusConnection* conn_ = nullptr;
  std::vector<GDBusMethodInvocation*> held_;
  std::thread thread_;
};

TEST(AccessibilityReader, ReadsTheAppOfThePidAndStopsAtItsBounds) {
  // Small enough for a few dozen elements, or a second and a half, to reach each bound.
  const ReadLimits limits{.depth = 10, .elements = 50, .time = std::chrono::milliseconds(1500)};
  {
    StandIn app(Shape::small);
    auto tree = read_accessibility(app.address(), ::getpid(), limits);
    ASSERT_TRUE(tree) << tree.error().message();
    ASSERT_EQ(tree->size(), 1u);
    EXPECT_EQ((*tree)[0]["type"], "Application");
    ASSERT_EQ((*tree)[0]["children"].size(), 2u);
    EXPECT_EQ((*tree)[0]["children"][0]["type"], "StaticText");
    EXPECT_EQ((*tree)[0]["children"][0]["visible"], true);
    EXPECT_EQ((*tree)[0]["children"][0]["enabled"], true);
    // Another pid has no application on the bus yet.
    auto none = read_accessibility(app.address(), ::getpid() + 100000, limits);
    ASSERT_FALSE(none);
    EXPECT_TRUE(none.error().is(ErrNotReady));
  }
  // The chain fails at depth 11, after far fewer than 50 elements. The wide root makes 1 + 51 = 52
  // elements, over 50, before a child is read. The hung root is cut off when the 1500 ms are up.
  struct Case {
    Shape shape;
    const char* says;
  } cases[] = {
      {Shape::deep, "deeper than 10"},
      {Shape::wide, "over 50 elements"},
      {Shape::hung, "over 1500 ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    StandIn app(c.shape);
    const auto t0 = std::chrono::steady_clock::now();
    auto tree = read_accessibility(app.address(), ::getpid(), limits);
    ASSERT_FALSE(tree);
    EXPECT_NE(tree.error().message().find(c.says), std::string::npos) << tree.error().message();
    // Leaves room above the 1500 ms for a slow machine, yet would catch a call that waited for
    // GDBus's much longer default timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(4000));
  }
}

}  // namespace
}  // namespace morvalix::tessdrive::device::x11
