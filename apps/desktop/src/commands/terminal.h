// The thirteen terminal commands of the table: their arguments, the events
// they send on the call's "onEvent" channel ({"type":"output", id, seq,
// data}, {"type":"exit", id, code}, {"type":"state", id, cwd, busy}), and
// their error record {code, detail}. The registry does the work; these rows
// decode, ask the updater's admission and encode.
#pragma once

#include <memory>
#include <vector>

#include "apps/desktop/src/commands/table.h"
#include "apps/desktop/src/terminal/registry.h"

namespace morvalix::desktop::commands {

std::vector<Row> terminal_rows(std::shared_ptr<terminal::Registry> registry);

// A terminal event as the page receives it.
std::string encode_event(const terminal::Event& e);
// An output event without its "data", which goes beside it, with "plain":
// true when plain_output found the data so.
std::string output_head(const terminal::Event& e, bool plain);
// The data holds printable characters of the Basic Multilingual Plane, tabs,
// carriage returns and line feeds only (no escape, no other control, nothing
// that is not UTF-8): the pane may then drop lines of it that scroll off
// unseen without reading it again.
bool plain_output(std::string_view s);

}  // namespace morvalix::desktop::commands
