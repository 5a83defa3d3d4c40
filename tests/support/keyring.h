// A real Secret Service for tests: gnome-keyring-daemon with only its secrets
// component, on a private session bus of dbus-run-session, under a HOME and
// XDG_RUNTIME_DIR of its own, its login collection created and unlocked with
// a test password fed on standard input. Nothing of the user's own session
// is touched: programs reach it through DBUS_SESSION_BUS_ADDRESS alone.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>

#include "tests/support/process.h"

namespace morvalix::testing {

class Keyring {
 public:
  // Starts the bus and the daemon and waits until the daemon owns its name;
  // ok() tells whether it came up (a failure is reported to the test).
  Keyring();
  // The daemon alone, on `bus`, an existing private session bus (the desktop
  // tests' session), replacing any daemon the bus started on its own.
  explicit Keyring(const std::string& bus);
  ~Keyring();
  Keyring(const Keyring&) = delete;
  Keyring& operator=(const Keyring&) = delete;

  bool ok() const { return !address_.empty(); }
  // The bus address for DBUS_SESSION_BUS_ADDRESS.
  const std::string& address() const { return address_; }
  // The environment a program needs to use this keyring.
  std::map<std::string, std::string> env() const { return {{"DBUS_SESSION_BUS_ADDRESS", address_}}; }

  // Stores an item with secret-tool (the value on its standard input), as
  // another program of the session could; false when that fails.
  bool store(const std::string& service, const std::string& account, const std::string& value) const;
  // The value secret-tool finds for the item; nothing found gives "".
  std::string lookup(const std::string& service, const std::string& account) const;
  // Removes an item with secret-tool, as the user could behind a program's
  // back; false when that fails.
  bool clear(const std::string& service, const std::string& account) const;
  // Gives the item another account in place (its path stays, its old
  // attributes go), as another program could through the service's own
  // calls; false when there is no such item or that fails. Names are of
  // letters, digits, dots and hyphens.
  bool relabel(const std::string& service, const std::string& account, const std::string& new_account) const;

  // Replaces the daemon with a new one on the same bus (as a restart of
  // gnome-keyring in a desktop session): the items stay, every session and
  // the old name owner are gone. False when the new one does not come up.
  bool restart_daemon();

  // The keyring of this test process: started on first use, with this
  // process's DBUS_SESSION_BUS_ADDRESS pointing at it (libsecret connects to
  // the session bus once per process), stopped when the process exits. In
  // the desktop tests' session (MORVALIX_PRIVATE_SESSION_BUS) it joins that
  // session's bus: an earlier test's window may already have connected this
  // process to it, and libsecret would then ask that bus for the service,
  // whose own daemon's locked keyring waits on a prompt for ever.
  static Keyring& process();

 private:
  bool owned() const;
  // The default collection is there and unlocked.
  bool login_open() const;
  // The unique name owning the Secret Service's name; "" when none.
  std::string owner() const;
  std::string log_path() const { return dir_.path + "/daemon.log"; }
  void stop();
  // Waits until the daemon owns its name with its login collection open.
  bool come_up();

  TempDir dir_;
  pid_t pid_ = -1;
  std::string address_;
};

}  // namespace morvalix::testing
