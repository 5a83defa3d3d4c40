// morvalix-screenshot <path>: lets the user pick a region of the screen and
// writes it to path as PNG. The desktop's clip capture runs it and reads the
// outcome from the file and standard error alone: a file means a capture;
// no file and nothing said means the user cancelled; a message on standard
// error means it failed. The exit status is a courtesy (0, or 1 on failure).
//
// Where the session bus offers the screenshot portal (GNOME, KDE and the
// others with a portal back end) the portal asks the user; otherwise, on
// X11, a full-screen overlay shows the frozen screen, a drag picks the
// rectangle and Escape cancels.
#pragma once

#include <optional>
#include <string>

namespace morvalix::desktop::screenshot {

enum class Outcome { taken, cancelled, failed };

struct Result {
  Outcome outcome = Outcome::failed;
  // The message for standard error when failed.
  std::string message;
};

// Through org.freedesktop.portal.Screenshot; nullopt when the session bus
// does not offer it.
std::optional<Result> by_portal(const std::string& path);

// Through the X11 overlay; failed when there is no display.
Result by_overlay(const std::string& path, int argc, char** argv);

// The program: the portal first, the overlay otherwise.
int run(int argc, char** argv);

}  // namespace morvalix::desktop::screenshot
