// One desktop per instance: the first desktop of an instance owns a bus name
// made from the instance's identifier on the session bus, without queueing;
// a later launch finds it owned, asks the owner to present its window and
// ends. The bus drops the name with the owner's connection, so a desktop
// that was killed leaves nothing behind. The owner's "present" runs on the
// main thread's loop (the GLib default context).
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/error/error.h"

namespace morvalix::desktop::single_instance {

inline constexpr const char* kPresentMethod = "present";
// A first desktop that does not answer within this long is left as it is.
inline constexpr auto kPresentLimit = std::chrono::milliseconds(1500);

// The bus name, object path and interface of an instance's identifier
// ("dev.morvalix.desktop": that name, "/dev/morvalix/desktop", that interface;
// a "-" becomes "_" in the path and the interface).
struct Names {
  std::string bus_name;
  std::string path;
  std::string interface;
};
Result<Names> names_for(std::string_view identifier);

class Owner {
 public:
  ~Owner();
  Owner(const Owner&) = delete;
  Owner& operator=(const Owner&) = delete;

  // What a later launch's "present" runs; until set, such a call does nothing.
  std::function<void()> on_present = [] {};

 private:
  friend struct Claim;
  Owner() = default;
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                      GDBusMethodInvocation* invocation, gpointer self);

  GDBusConnection* bus_ = nullptr;
  guint object_ = 0;
};

struct Claim {
  // Set: this is the instance's first desktop (or no bus could tell: it runs
  // as the first). Unset: another desktop of the instance owns the name.
  std::unique_ptr<Owner> owner;
  Names names;

  // Asks the owner of the name to present its window, for at most kPresentLimit.
  Result<void> present() const;

  // Takes the name of the identifier. Only a bad identifier fails; no bus
  // or no answer from it gives an owner.
  static Result<Claim> take(std::string_view identifier);
};

}  // namespace morvalix::desktop::single_instance
