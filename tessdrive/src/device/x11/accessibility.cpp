/*
 * Reads one app's accessibility tree over D-Bus into nested JSON. It connects to the given session
 * bus, asks there for the address of the accessibility bus, connects to that one and looks for the
 * connection that belongs to the wanted process. From that connection's root object a depth-first
 * walk builds the elements, parents waiting for their children. One deadline, started before the
 * first connection, covers the whole read, and one running count bounds the elements of the walk.
 */
#include "tessdrive/src/device/x11/accessibility.h"

#include <gio/gio.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "tessdrive/src/device/device_layer.h"

namespace morvalix::tessdrive::device::x11 {

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char* kAccessible = "org.a11y.atspi.Accessible";
constexpr const char* kRootPath = "/org/a11y/atspi/accessible/root";
// Bits of GetState's two words.
constexpr unsigned kStateEnabled = 8;
constexpr unsigned kStateSensitive = 24;
constexpr unsigned kStateShowing = 25;
constexpr unsigned kStateVisible = 30;

// AT-SPI role names and the raw types the normaliser knows; any other role
// keeps its own name.
constexpr std::array<std::pair<std::string_view, std::string_view>, 15> kRoles = {{
    {"push button", "Button"},
    {"label", "StaticText"},
    {"text", "TextField"},
    {"password text", "SecureTextField"},
    {"check box", "CheckBox"},
    {"panel", "Group"},
    {"filler", "Group"},
    {"image", "Image"},
    {"slider", "Slider"},
    {"application", "Application"},
    {"scroll pane", "ScrollArea"},
    {"alert", "Sheet"},
    {"dialog", "Sheet"},
    {"radio button", "RadioButton"},
    {"page tab list", "TabBar"},
}};

// unique_ptr runs a deleter only on a non-null pointer, so a call that set no error or gave no
// reply needs no check before its owner goes.
struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
struct Unref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

// Cancels every call of the read once its time is up.
class Deadline {
 public:
  // The watchdog sleeps until the limit or until the destructor sets `done_`. wait_until returns
  // the predicate's value, so false means that time ran out first, and only then are the calls
  // cancelled.
  explicit Deadline(std::chrono::milliseconds limit)
      : until_(Clock::now() + limit), cancellable_(g_cancellable_new()), watchdog_([this] {
          std::unique_lock hold(m_);
          if (!cv_.wait_until(hold, until_, [this] { return done_; })) g_cancellable_cancel(cancellable_.get());
        }) {}
  ~Deadline() {
    {
      // Set under the mutex, so the change cannot fall between the watchdog's check of the flag
      // and its sleep, where the wake-up would be lost.
      std::lock_guard hold(m_);
      done_ = true;
    }
    cv_.notify_one();
    // The thread uses the members, so it must have ended before they are destroyed. Woken early,
    // it does not make a quick read wait out its limit.
    watchdog_.join();
  }
  GCancellable* cancellable() const { return cancellable_.get(); }
  // The clock is asked too, because the watchdog may not have run yet when the time is up.
  bool passed() const { return g_cancellable_is_cancelled(cancellable_.get()) || Clock::now() >= until_; }
  // The timeout for the next call, rounded up and at least 1, since GDBus takes -1 as its own
  // default timeout. With 0.2 ms left it gives 1, and 5 ms past the deadline it gives 1 as well.
  int left_ms() const {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until_ - Clock::now()).count();
    return left < 1 ? 1 : static_cast<int>(left);
  }

 private:
  Clock::time_point until_;
  std::unique_ptr<GCancellable, Unref> cancellable_;
  std::mutex m_;
  std::condition_variable cv_;
  bool done_ = false;
  // Declared last, so the mutex, the condition variable and the flag exist before the thread
  // starts to use them.
  std::thread watchdog_;
};

// The smallest frame around the children's frames; none without any.
std::optional<json> covering(const json& children) {
  std::optional<std::array<double, 4>> box;  // left, top, right, bottom
  for (const auto& c : children) {
    auto f = c.find("frame");
    if (f == c.end()) continue;
    const double x = (*f)["x"].get<double>(), y = (*f)["y"].get<double>();
    const double r = x + (*f)["width"].get<double>(), b = y + (*f)["height"].get<double>();
    // The first frame seeds the box, so the origin is not drawn in when no child touches it.
    // Frames of 100x50 at 10,20 and of 60x90 at 80,40 give the edges 10, 20, 140 and 130, hence a
    // width of 130 and a height of 110.
    if (!box) box = std::array<double, 4>{x, y, r, b};
    box = std::array<double, 4>{std::min((*box)[0], x), std::min((*box)[1], y), std::max((*box)[2], r),
                                std::max((*box)[3], b)};
  }
  if (!box) return std::nullopt;
  return json{{"x", (*box)[0]}, {"y", (*box)[1]}, {"width", (*box)[2] - (*box)[0]}, {"height", (*box)[3] - (*box)[1]}};
}

// Borrows the connection, the limits and the deadline, which must all outlive it. Its count runs
// on from element to element, so one instance serves one read.
class Walk {
 public:
  Walk(GDBusConnection* bus, const ReadLimits& limits, const Deadline& deadline)
      : bus_(bus), limits_(limits), deadline_(deadline) {}

  // One call's reply, or none (its error is kept for the caller).
  Variant call(const std::string& name, const std::string& path, const char* iface, const char* method,
               GVariant* args, const char* reply) {
    // GDBus fails the call when the reply is not of the type `reply`, so callers may unpack any
    // non-null reply with the matching format. A floating `args` is consumed by the call.
    // NO_AUTO_START keeps the bus from launching a service for the name.
    GError* raw = nullptr;
    GVariant* v = g_dbus_connection_call_sync(bus_, name.c_str(), path.c_str(), iface, method, args,
                                              G_VARIANT_TYPE(reply), G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                              deadline_.left_ms(), deadline_.cancellable(), &raw);
    // Frees the error on return; callers tell a timeout from another failure by asking the
    // deadline.
    std::unique_ptr<GError, GErrorFree> error(raw);
    return Variant(v);
  }

  Error too_slow() const { return Error(fmt::format("the read took over {} ms", limits_.time.count())); }

  std::optional<std::string> property(const std::string& name, const std::string& path, const char* key) {
    // Get answers with a variant inside a tuple, so the value is unwrapped twice: child 0 of the
    // tuple, then the content of that variant. A failed call and a value that is no string both
    // give none.
    auto v = call(name, path, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", kAccessible, key),
                  "(v)");
    if (!v) return std::nullopt;
    Variant inner(g_variant_get_child_value(v.get(), 0));
    Variant value(g_variant_get_variant(inner.get()));
    if (!g_variant_is_of_type(value.get(), G_VARIANT_TYPE_STRING)) return std::nullopt;
    return std::string(g_variant_get_string(value.get(), nullptr));
  }

  // The element and its subtree; none for an element gone meanwhile.
  Result<std::optional<json>> element(const std::string& name, const std::string& path, int depth) {
    // The bounds are checked before the first call, so an element beyond one costs no traffic. The
    // root has depth 1: with a depth limit of 10, an element at depth 11 is the first to be
    // refused.
    if (deadline_.passed()) return std::unexpected(too_slow());
    if (depth > limits_.depth) return std::unexpected(Error(fmt::format("the tree is deeper than {}", limits_.depth)));
    if (++count_ > limits_.elements) {
      return std::unexpected(Error(fmt::format("the tree has over {} elements", limits_.elements)));
    }
    auto role = call(name, path, kAccessible, "GetRoleName", nullptr, "(s)");
    // Without a role the element counts as gone and its parent leaves it out, unless the time is
    // up, which ends the whole read.
    if (!role) {
      if (deadline_.passed()) return std::unexpected(too_slow());
      return std::optional<json>();
    }
    const char* role_name = nullptr;
    g_variant_get(role.get(), "(&s)", &role_name);
    std::string type = role_name;
    // The loop runs on after a match but cannot rename twice, because no type on the right of the
    // table is also a role on its left.
    for (const auto& [from, to] : kRoles) {
      if (type == from) type = std::string(to);
    }
    json out = json::object();
    out["type"] = type;
    // A missing name still gives an empty label, while the identifier is left out when it is
    // missing or empty.
    out["AXLabel"] = property(name, path, "Name").value_or("");
    if (auto id = property(name, path, "AccessibleId"); id && !id->empty()) out["AXUniqueId"] = *id;
    if (auto state = call(name, path, kAccessible, "GetState", nullptr, "(au)")) {
      std::uint64_t bits = 0;
      GVariantIter* words = nullptr;
      g_variant_get(state.get(), "(au)", &words);
      guint32 word = 0;
      // State n is bit n % 32 of word n / 32, the first word being the low one: state 30 is bit 30
      // of the first word, state 33 would be bit 1 of the second. Words after the second are
      // ignored, and a missing word leaves its bits at zero.
      for (unsigned i = 0; i < 2 && g_variant_iter_next(words, "u", &word); ++i) {
        bits |= static_cast<std::uint64_t>(word) << (32 * i);
      }
      g_variant_iter_free(words);
      auto has = [bits](unsigned b) { return (bits >> b & 1) != 0; };
      out["enabled"] = has(kStateEnabled) && has(kStateSensitive);
      out["visible"] = has(kStateShowing) && has(kStateVisible);
    }
    // Screen coordinates: the points GTK reports under GDK_SCALE.
    if (auto box = call(name, path, "org.a11y.atspi.Component", "GetExtents", g_variant_new("(u)", 0u),
                        "((iiii))")) {
      // An element that does not answer gets no "frame" key at all, which is why covering() looks
      // for the key first.
      gint32 x = 0, y = 0, w = 0, h = 0;
      g_variant_get(box.get(), "((iiii))", &x, &y, &w, &h);
      out["frame"] = {{"x", x}, {"y", y}, {"width", w}, {"height", h}};
    }
    if (type == "TextField" || type == "SecureTextField") {
      // An end offset of -1 asks for the text up to its end.
      if (auto text = call(name, path, "org.a11y.atspi.Text", "GetText", g_variant_new("(ii)", 0, -1), "(s)")) {
        const char* s = nullptr;
        g_variant_get(text.get(), "(&s)", &s);
        out["AXValue"] = s;
      }
    }
    json children = json::array();
    if (auto kids = call(name, path, kAccessible, "GetChildren", nullptr, "(a(so))")) {
      GVariantIter* it = nullptr;
      g_variant_get(kids.get(), "(a(so))", &it);
      const char* child_name = nullptr;
      const char* child_path = nullptr;
      // Collected first, so that their number is known before any child is read.
      std::vector<std::pair<std::string, std::string>> refs;
      while (g_variant_iter_next(it, "(&s&o)", &child_name, &child_path)) refs.emplace_back(child_name, child_path);
      g_variant_iter_free(it);
      // Refused before any of them is read: a list that alone passes the
      // bound would cost a call each.
      if (count_ + static_cast<long long>(refs.size()) > limits_.elements) {
        // The count already holds this element and those read before it: a root with 50 children
        // makes 1 + 50 = 51 and is refused under a limit of 50.
        return std::unexpected(Error(fmt::format("the tree has over {} elements", limits_.elements)));
      }
      for (const auto& [n, p] : refs) {
        auto child = element(n, p, depth + 1);
        // An error from below ends the whole read, while an empty result only drops that one
        // child.
        if (!child) return std::unexpected(child.error());
        if (*child) children.push_back(std::move(**child));
      }
    } else if (deadline_.passed()) {
      // A child list that failed for lack of time must not pass for an empty one. If it failed for
      // another reason, the element stays, without children.
      return std::unexpected(too_slow());
    }
    // An application has no extents of its own: it covers its windows.
    if (type == "Application" && !out.contains("frame")) {
      // Has to come before `children` is moved into `out`.
      if (auto frame = covering(children)) out["frame"] = *frame;
    }
    out["children"] = std::move(children);
    return std::optional<json>(std::move(out));
  }

 private:
  GDBusConnection* bus_;
  const ReadLimits& limits_;
  const Deadline& deadline_;
  // Wider than the limit's int, so adding the length of a child list does not overflow.
  long long count_ = 0;
};

// Opens a separate connection rather than GDBus's shared one; null on failure or once the deadline
// cancels it. The message-bus flag makes GDBus send the Hello that a bus expects before it routes
// calls.
std::unique_ptr<GDBusConnection, Unref> connect(const std::string& address, const Deadline& deadline) {
  GError* raw = nullptr;
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, deadline.cancellable(), &raw);
  std::unique_ptr<GError, GErrorFree> error(raw);
  return std::unique_ptr<GDBusConnection, Unref>(c);
}

}  // namespace

Result<json> read_accessibility(const std::string& session_bus, pid_t pid, const ReadLimits& limits) {
  // Declared first, so it is destroyed after the walk that refers to it. Connecting counts against
  // the time too.
  const Deadline deadline(limits.time);
  auto session = connect(session_bus, deadline);
  if (!session) return std::unexpected(Error("the device's session bus cannot be reached"));
  // Started by the session bus on first use.
  GError* raw = nullptr;
  Variant address(g_dbus_connection_call_sync(session.get(), "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus",
                                              "GetAddress", nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE,
                                              deadline.left_ms(), deadline.cancellable(), &raw));
  std::unique_ptr<GError, GErrorFree> error(raw);
  // Without an accessibility bus the app cannot be on it yet, so this is "not ready" rather than a
  // failure of the read.
  if (!address) return std::unexpected(Error(ErrNotReady));
  const char* a11y_address = nullptr;
  g_variant_get(address.get(), "(&s)", &a11y_address);
  auto a11y = connect(a11y_address, deadline);
  if (!a11y) return std::unexpected(Error(ErrNotReady));
  Walk walk(a11y.get(), limits, deadline);
  auto names = walk.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames",
                         nullptr, "(as)");
  if (!names) return std::unexpected(Error("the accessibility bus lists no names"));
  GVariantIter* it = nullptr;
  g_variant_get(names.get(), "(as)", &it);
  const char* name = nullptr;
  std::vector<std::string> unique;
  while (g_variant_iter_next(it, "&s", &name)) {
    // Only unique names start with a colon. A connection has just one of them, so skipping the
    // well-known names avoids asking the same connection twice.
    if (name[0] == ':') unique.emplace_back(name);
  }
  g_variant_iter_free(it);
  for (const auto& n : unique) {
    auto owner = walk.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "GetConnectionUnixProcessID", g_variant_new("(s)", n.c_str()), "(u)");
    // The connection may have left the bus since the names were listed.
    if (!owner) continue;
    guint32 owner_pid = 0;
    g_variant_get(owner.get(), "(u)", &owner_pid);
    if (static_cast<pid_t>(owner_pid) != pid) continue;
    auto root = walk.element(n, kRootPath, 1);
    if (!root) return std::unexpected(root.error());
    // A process can hold several connections, and one without an application root does not end the
    // search.
    if (!*root) continue;
    return json::array({std::move(**root)});
  }
  // Calls cut off by the deadline look like connections that went away, so the time is checked
  // before the app is reported as not ready.
  if (deadline.passed()) return std::unexpected(Error(fmt::format("the read took over {} ms", limits.time.count())));
  return std::unexpected(Error(ErrNotReady));
}

}  // namespace morvalix::tessdrive::device::x11
