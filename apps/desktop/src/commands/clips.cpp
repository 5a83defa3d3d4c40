#include "apps/desktop/src/commands/clips.h"

#include "apps/desktop/src/clips/capture/capture.h"

namespace morvalix::desktop::commands {

std::vector<Row> clip_rows(std::filesystem::path screenshot_program) {
  std::vector<Row> rows;
  // The program waits on the user, so the capture runs on the pool.
  rows.push_back({"capture_screenshot", Mode::pool,
                  [program = std::move(screenshot_program)](const Args&) -> Result<std::string> {
                    auto clip = clips::capture(program);
                    if (!clip) return fail(clip.error());
                    if (!*clip) return std::string("null");
                    return (*clip)->dump();
                  },
                  {}, std::string(clips::ErrScreenshotFailed.text)});
  return rows;
}

}  // namespace morvalix::desktop::commands
