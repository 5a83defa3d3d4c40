// The window's first frame without its script: the index page served with
// the projects screen already in it as plain HTML, drawn from the server's
// answer to the projects list, so the engine paints the list as soon as the
// document is parsed. The script then takes the screen over, drawing the
// same markup from the same list (given it in a data block beside the root),
// so the frame it replaces is the frame it draws. Pure functions: any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "apps/desktop/src/bundle/bundle.h"

namespace morvalix::desktop::first_frame {

// The id of the data block holding the list the frame was drawn from; the
// script reads it by this id.
inline constexpr std::string_view kListBlock = "first-projects";

// The id of the style that holds the frame's scrollers still until it is on
// screen; the page's start takes it out before asking for the script.
inline constexpr std::string_view kStillStyle = "first-frame-still";

// The root of the bundle's index page, where the frame goes.
inline constexpr std::string_view kEmptyRoot = R"(<div id="root"></div>)";

// The bundle's index page either side of its empty root: the head goes to
// the engine at once, the rest once it is known whether a frame is drawn.
struct IndexParts {
  std::string head;
  std::string tail;
};
// Nothing when the bundle has no index page with such a root. Read once per
// table: the tables are constant data.
const IndexParts* index_parts(const bundle::Table& table);

// What takes the empty root's place in the index page: the screen drawn
// from `projects` (the body of the server's answer to "GET /v1/projects")
// with the data block beside it, or nothing when there is no such frame to
// draw: an answer that is not a list, a list without folder projects (the
// screen's empty state is drawn by the script alone), or a bundle without
// the frame's parts. Every text of the list is escaped.
std::optional<std::string> frame_with_list(const bundle::Table& table, std::string_view projects);

}  // namespace morvalix::desktop::first_frame
