// The DevTools events a guest's page client reads, each with the members it
// reads of them; the desktop forwards every event of the page, and the rest
// are dropped here.
#include <array>

#include "server/internal/browser/nativehost/nativehost.h"

namespace morvalix::browser::nativehost {

namespace {

enum class Kind { string, number, boolean, object, array };

// A member that the params must have, and its JSON kind; further members are allowed.
struct Member {
  const char* name;
  Kind kind;
};

// The list only refers to its array. Initialised in place in the static table, that array lasts as
// long as the table.
struct Known {
  std::string_view method;
  std::initializer_list<Member> members;
};

bool is(const json::Value& v, Kind k) {
  switch (k) {
    case Kind::string: return v.is_string();
    // Integers and fractions both count as numbers.
    case Kind::number: return v.is_number();
    case Kind::boolean: return v.is_boolean();
    case Kind::object: return v.is_object();
    case Kind::array: return v.is_array();
  }
  return false;
}

const Known kCatalogue[] = {
    {"Page.frameNavigated", {{"frame", Kind::object}}},
    {"Page.frameStartedLoading", {{"frameId", Kind::string}}},
    {"Page.frameStoppedLoading", {{"frameId", Kind::string}}},
    {"Page.frameAttached", {{"frameId", Kind::string}, {"parentFrameId", Kind::string}}},
    {"Page.frameDetached", {{"frameId", Kind::string}}},
    {"Page.navigatedWithinDocument", {{"frameId", Kind::string}, {"url", Kind::string}}},
    {"Page.loadEventFired", {{"timestamp", Kind::number}}},
    {"Page.domContentEventFired", {{"timestamp", Kind::number}}},
    {"Page.frameRequestedNavigation", {{"frameId", Kind::string}, {"url", Kind::string}}},
    {"Page.javascriptDialogOpening", {{"url", Kind::string}, {"message", Kind::string}, {"type", Kind::string}}},
    {"Page.javascriptDialogClosed", {{"result", Kind::boolean}}},
    {"Page.downloadWillBegin", {{"frameId", Kind::string}, {"guid", Kind::string}, {"url", Kind::string}}},
    {"Page.downloadProgress", {{"guid", Kind::string}, {"state", Kind::string}}},
    {"Page.screencastFrame", {{"data", Kind::string}, {"metadata", Kind::object}, {"sessionId", Kind::number}}},
    {"Page.screencastVisibilityChanged", {{"visible", Kind::boolean}}},
    {"DOM.documentUpdated", {}},
    {"Runtime.consoleAPICalled", {{"type", Kind::string}, {"args", Kind::array}}},
    {"Runtime.exceptionThrown", {{"exceptionDetails", Kind::object}}},
    {"Runtime.executionContextCreated", {{"context", Kind::object}}},
    {"Runtime.executionContextDestroyed", {{"executionContextId", Kind::number}}},
    {"Runtime.executionContextsCleared", {}},
    {"Inspector.targetCrashed", {}},
};

}  // namespace

// The first entry with the method's name decides. Page.loadEventFired with timestamp "late" gives
// nullopt, while timestamp 2 gives an event with the params whole, members outside the table
// included.
std::optional<Event> CatalogueEvent(std::string_view method, std::string_view params) {
  for (const auto& k : kCatalogue) {
    if (k.method != method) continue;
    // Events without members may come with no params at all.
    auto v = params.empty() ? json::Value::object() : json::Value::parse(params, nullptr, false);
    // Empty params became an empty object above: enough for DOM.documentUpdated, but an event with
    // required members then fails in the loop below.
    if (v.is_discarded() || !v.is_object()) return std::nullopt;
    for (const auto& m : k.members) {
      auto it = v.find(m.name);
      // One absent or wrongly typed member drops the whole event; a null member fails too, as no
      // kind accepts it.
      if (it == v.end() || !is(*it, m.kind)) return std::nullopt;
    }
    return Event{std::string(method), std::move(v)};
  }
  // A method outside the table ends here with its params unparsed, so unreadable JSON in it has no
  // effect.
  return std::nullopt;
}

}  // namespace morvalix::browser::nativehost
