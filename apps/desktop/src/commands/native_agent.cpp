/*
 * Builds the two table rows for the agents' guests and turns their JSON arguments into calls on
 * the place functions. Both rows read "id" first and hand back the first error they meet, so a
 * call with bad arguments ends before the registry is asked. A placement answers the JSON text
 * null, a still answers a JSON string.
 */
#include "apps/desktop/src/commands/native_agent.h"

#include "apps/desktop/src/commands/native_tabs.h"
#include "common/json/json.h"

namespace morvalix::desktop::commands {

namespace place = native_browser::place;

Result<std::optional<place::Bounds>> read_agent_bounds(const Args& args) {
  const auto& object = args.object();
  auto b = object.find("bounds");
  // No bounds is a success holding an empty optional, while malformed bounds are a failed Result,
  // so callers must test the two apart.
  if (b == object.end() || b->is_null()) return std::optional<place::Bounds>();
  auto read = read_bounds("native_agent_place", *b);
  if (!read) return fail(read.error());
  // The four numbers are carried over by position, so the order must stay x, y, width, height.
  return std::optional<place::Bounds>(place::Bounds{read->x, read->y, read->width, read->height});
}

std::vector<Row> native_agent_rows(native_browser::Registry registry, std::shared_ptr<place::Window> window) {
  std::vector<Row> rows;
  rows.push_back({"native_agent_place", Mode::blocking,
                  [registry, window](const Args& args) -> Result<std::string> {
                    auto id = args.text("id");
                    if (!id) return fail(id.error());
                    auto bounds = read_agent_bounds(args);
                    if (!bounds) return fail(bounds.error());
                    if (auto r = place::place(registry, *window, *id, *bounds); !r) return fail(r.error());
                    return std::string("null");
                  },
                  {}, {}});
  // A worker's: the still waits for the page's answer.
  rows.push_back({"native_agent_still", Mode::pool,
                  [registry](const Args& args) -> Result<std::string> {
                    auto id = args.text("id");
                    if (!id) return fail(id.error());
                    auto still = place::still(registry, *id);
                    if (!still) return fail(still.error());
                    // The answer has to be JSON text, so the still goes through the writer as a
                    // string value.
                    json::Writer w;
                    w.string(*still);
                    return w.take();
                  },
                  {}, std::string(place::ErrScreenshotFailed.text)});
  return rows;
}

}  // namespace morvalix::desktop::commands
