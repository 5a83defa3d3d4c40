// The page as the UI tree that selectors are matched against, assembled from
// three DevTools reads: the layout metrics, the DOM snapshot (boxes,
// visibility, texts, identifiers) and the main frame's accessibility tree
// (roles, names, values, states). Boxes come out in CSS pixels of the
// viewport, origin at its top-left corner; only what lies in the viewport is
// visible, and only visible elements stay in the tree.
//
// Assembly is pure: the same replies give the same tree, so a wait settles
// on two reads of an unchanged page. Read does the DevTools calls on the page
// client it is given; nothing here keeps state or locks.
#pragma once

#include <optional>
#include <string>

#include "common/context/context.h"
#include "common/error/error.h"
#include "common/json/json.h"
#include "server/internal/browser/page/page.h"
#include "server/internal/flows/match/match.h"

namespace morvalix::flows::web::tree {

inline constexpr int kScreenWidth = 1280;
inline constexpr int kScreenHeight = 800;

// From the DOM snapshot's units (the layout viewport) to CSS pixels.
struct Scale {
  double x = 1;
  double y = 1;
};

// The root before any read: "screen", the whole fixed viewport, no children.
match::Node Screen();

// Sets the root's frame to the CSS viewport of a "Page.getLayoutMetrics"
// reply and gives the scales of the snapshot's boxes.
Scale Measure(match::Node& root, const json::Value& metrics);

// The frame id of the snapshot's first document; nothing when it has none.
std::optional<std::string> FirstFrame(const json::Value& snapshot);

// Fills the root's children from the first document of a
// "DOMSnapshot.captureSnapshot" reply and the "Accessibility.getFullAXTree"
// reply of its frame. Malformed entries are passed over.
void AppendDocuments(match::Node& root, Scale scale, const json::Value& snapshot, const json::Value& ax);

// The three replies in one: what Read makes of them.
match::Node Assemble(const json::Value& metrics, const json::Value& snapshot, const json::Value& ax);

// Reads the page into root (a Screen()); on an error root holds what was
// filled in before it.
Result<void> Read(const Context& ctx, browser::page::Client& page, match::Node& root);

}  // namespace morvalix::flows::web::tree
