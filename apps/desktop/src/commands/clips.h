// The clip commands of the page.
#pragma once

#include <filesystem>
#include <memory>
#include <vector>

#include "apps/desktop/src/clips/clipboard/clipboard.h"
#include "apps/desktop/src/clips/collection/collection.h"
#include "apps/desktop/src/commands/table.h"

namespace morvalix::desktop::commands {

// screenshot_program: the program that lets the user pick a region
// (morvalix-screenshot beside the desktop).
std::vector<Row> clip_rows(std::filesystem::path screenshot_program);

// What the collection's commands and the page's images work on: the
// clipboard the collection reads, and the write that puts an image there.
struct CollectionLinks {
  std::shared_ptr<clips::Collection> collection;
  std::shared_ptr<clips::Images> images;
  std::shared_ptr<clips::ClipboardReader> reader;
  clips::Write write;
};

// set_clip_collection, copy_clip_image, and the page's image resources
// image_new and image_close.
std::vector<Row> collection_rows(CollectionLinks links);

// The collection over the system clipboard, as the desktop runs it: the
// collection (started once the window is up), the GTK clipboard it reads,
// opened on the calling (main) thread, and the rows of its commands.
struct SystemCollection {
  std::shared_ptr<clips::Collection> collection;
  std::shared_ptr<clips::SystemClipboard> clipboard;
  std::vector<Row> rows;
};
SystemCollection system_collection();

}  // namespace morvalix::desktop::commands
