/*
 * Reads the JSON arguments of the tab commands into native_tabs structures and builds the rows
 * that run them. A row reads its arguments in full, stops at the first error, and then makes one
 * call with the shared NativeTabs. Compound arguments may come as an object or as an array in a
 * fixed key order; as_object brings both to one shape, so the readers deal with objects alone.
 */
#include "apps/desktop/src/commands/native_tabs.h"

#include "common/json/json.h"

namespace morvalix::desktop::commands {

namespace {

constexpr const char* kNull = "null";

// Gives commands without a value their answer: a failure keeps its error, a success becomes the
// JSON text null.
Result<std::string> nothing(const Result<void>& r) {
  if (!r) return fail(r.error());
  return std::string(kNull);
}

// Names the elements of an array by their position. With the keys x, y, width and height, [1, 2.5,
// 3, 4] becomes {"x": 1, "y": 2.5, "width": 3, "height": 4}. An array of another length, such as
// [1, 2, 3], comes back unchanged, and the caller has to refuse it.
nlohmann::json as_object(const nlohmann::json& v, std::initializer_list<const char*> keys) {
  if (!v.is_array() || v.size() != keys.size()) return v;
  nlohmann::json out = nlohmann::json::object();
  std::size_t i = 0;
  for (const char* k : keys) out[k] = v[i++];
  return out;
}

}  // namespace

Result<native_tabs::Bounds> read_bounds(std::string_view command, const nlohmann::json& v) {
  const nlohmann::json b = as_object(v, {"x", "y", "width", "height"});
  // Catches strings, null and arrays of the wrong length, which as_object passes through as they
  // are.
  if (!b.is_object()) return fail(argument_error(command, "bounds", "an object"));
  native_tabs::Bounds out;
  // Each key is paired with the field it fills, and the first bad one ends the read with its own
  // name in the error: {"x": "1", "y": 2} fails on "x". Ranges are not checked, so a height of -5
  // is read as it stands.
  for (auto [key, field] : {std::pair{"x", &out.x}, {"y", &out.y}, {"width", &out.width}, {"height", &out.height}}) {
    auto it = b.find(key);
    if (it == b.end() || !it->is_number()) return fail(argument_error(command, key, "a number"));
    *field = it->get<double>();
  }
  return out;
}

Result<native_tabs::Open> read_open(const Args& args) {
  constexpr std::string_view kCommand = "native_tab_open";
  auto raw = args.value("tab");
  if (!raw) return fail(raw.error());
  // Wrapping the inner value in its own Args lets the same text and value readers work on it, with
  // errors naming this command. The key order here is the order callers use in the array form.
  const Args t(kCommand, as_object(*raw, {"id", "project", "url", "bounds"}));
  native_tabs::Open open;
  for (auto [key, field] : {std::pair{"id", &open.id}, {"project", &open.project}, {"url", &open.url}}) {
    auto text = t.text(key);
    if (!text) return fail(text.error());
    *field = std::move(*text);
  }
  // The bounds inside a tab may again be an object or an array, whichever form the tab itself has.
  // Unlike in native_tab_place, null does not mean hidden here: read_bounds refuses it.
  auto bounds = t.value("bounds");
  if (!bounds) return fail(bounds.error());
  auto read = read_bounds(kCommand, *bounds);
  if (!read) return fail(read.error());
  open.bounds = *read;
  return open;
}

Result<native_tabs::Navigate> read_navigate(const Args& args) {
  auto raw = args.value("to");
  if (!raw) return fail(raw.error());
  const nlohmann::json& to = *raw;
  const std::string want = "{\"url\": a string} or {\"action\": \"back\", \"forward\" or \"reload\"}";
  if (!to.is_object()) return fail(argument_error("native_tab_go", "to", want));
  // A string "url" wins over any "action". One of another type is passed over, so {"url": 5,
  // "action": "back"} still goes back.
  if (auto url = to.find("url"); url != to.end() && url->is_string()) {
    return native_tabs::Navigate{url->get<std::string>(), {}};
  }
  if (auto action = to.find("action"); action != to.end() && action->is_string()) {
    const auto& a = action->get_ref<const std::string&>();
    // Any other word falls through to the same error as a missing action.
    if (a == "back" || a == "forward" || a == "reload") return native_tabs::Navigate{std::nullopt, a};
  }
  return fail(argument_error("native_tab_go", "to", want));
}

// Every handler holds its own shared_ptr, so the tabs live at least as long as the rows do.
std::vector<Row> native_tab_rows(std::shared_ptr<native_tabs::NativeTabs> tabs) {
  std::vector<Row> rows;
  rows.push_back({"native_tab_open", Mode::blocking,
                  [tabs](const Args& args) -> Result<std::string> {
                    auto tab = read_open(args);
                    if (!tab) return fail(tab.error());
                    return nothing(native_tabs::open(*tabs, *tab));
                  },
                  {}, {}});
  rows.push_back({"native_tab_place", Mode::blocking,
                  [tabs](const Args& args) -> Result<std::string> {
                    auto id = args.text("id");
                    if (!id) return fail(id.error());
                    // Missing or null: the tab is hidden.
                    std::optional<native_tabs::Bounds> bounds;
                    const auto& object = args.object();
                    // The lookup is done on the raw object because absence is a valid answer here,
                    // not an error.
                    if (auto b = object.find("bounds"); b != object.end() && !b->is_null()) {
                      auto read = read_bounds("native_tab_place", *b);
                      if (!read) return fail(read.error());
                      bounds = *read;
                    }
                    return nothing(native_tabs::place(*tabs, *id, bounds));
                  },
                  {}, {}});
  rows.push_back({"native_tab_go", Mode::blocking,
                  [tabs](const Args& args) -> Result<std::string> {
                    auto id = args.text("id");
                    if (!id) return fail(id.error());
                    auto to = read_navigate(args);
                    if (!to) return fail(to.error());
                    return nothing(native_tabs::go(*tabs, *id, *to));
                  },
                  {}, {}});
  rows.push_back({"native_tab_close", Mode::blocking,
                  [tabs](const Args& args) -> Result<std::string> {
                    auto id = args.text("id");
                    if (!id) return fail(id.error());
                    return nothing(native_tabs::close(*tabs, *id));
                  },
                  {}, {}});
  // A worker's: the still waits for the main thread to take it.
  rows.push_back({"native_tab_still", Mode::pool,
                  [tabs](const Args& args) -> Result<std::string> {
                    auto id = args.text("id");
                    if (!id) return fail(id.error());
                    auto still = native_tabs::take(*tabs, *id);
                    if (!still) return fail(still.error());
                    json::Writer w;
                    w.string(*still);
                    return w.take();
                  },
                  {}, std::string(native_tabs::ErrStillFailed.text)});
  return rows;
}

}  // namespace morvalix::desktop::commands
