// The desktop program's spine: the window, the command table over the
// services' runtime, the supervisor's start and watch, and the GTK loop until
// the exit event (a confirmed quit, the window gone, SIGINT or SIGTERM). At
// the exit event the services this desktop started are stopped, runner
// first. Main thread only.
#pragma once

#include <functional>
#include <memory>

#include "apps/desktop/src/background/menu_bar/menu_bar.h"
#include "apps/desktop/src/lifecycle/supervisor/supervisor.h"
#include "apps/desktop/src/notify_open/notify_open.h"
#include "apps/desktop/src/shell/shell.h"

namespace morvalix::desktop::shell {

// The lifecycle's answer to a close request of the window: while no quit is
// under way the window stays (true) and the tray decides, from the server's
// answer, between hiding it and asking the page ("quit-requested"). A close
// that defer takes over for the install keeps the window too.
bool close_requested(background::Tray& tray, const lifecycle::Runtime& rt, const std::function<bool()>& defer = {});

// A click on one of the desktop's notifications: "open" brings "main"
// forward; a click with an id is told to the page ("notification-open").
void notification_clicked(Shell& window, const notify_open::Click& click);

// The sign-in's way of bringing "main" forward, callable from any thread:
// the tray's show on the main thread, so a window hidden into the tray
// also comes back onto the taskbar. Nothing once the tray is gone.
std::function<void()> account_raise(std::weak_ptr<background::Tray> tray);

// The process's exit status.
int run(int argc, char** argv);

}  // namespace morvalix::desktop::shell
