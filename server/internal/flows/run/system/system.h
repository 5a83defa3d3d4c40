// The commands that act on the app and the device rather than an element:
// launch, button, open_url and screenshot.
#pragma once

#include "server/internal/flows/run/command/command.h"

namespace morvalix::flows::run::system {

// Starts the run platform's app, clearing its state first when asked; a run
// without an app for the platform is unsupported and calls nothing.
command::Outcome Launch(const command::Context& c);
command::Outcome Button(const command::Context& c);
command::Outcome OpenURL(const command::Context& c);
// Files the screen as a picture of the report; the name given stays the
// step's input.
command::Outcome Screenshot(const command::Context& c);

}  // namespace morvalix::flows::run::system
