#include <fmt/format.h>

#include "apps/desktop/src/native_browser/input/input.h"
#include "common/json/json.h"

namespace morvalix::desktop::native_browser::input {

void take(Guest& guest, std::string_view input_type) {
  if (!guest.live()) return;
  Result<std::optional<std::uint64_t>> turned = fail(Error(ErrBusy));
  try {
    turned = guest.hand_over();
  } catch (...) {
    // The holder that threw poisoned the gate; the session goes with it.
  }
  if (!turned) {
    guest.peer.close();
    return;
  }
  if (!turned->has_value()) return;
  json::Writer w;
  w.begin_object();
  w.key("revision").unsigned_integer(**turned);
  w.member("input_type", input_type);
  w.end_object();
  guest.event("Native.userInput", w.take());
}

}  // namespace morvalix::desktop::native_browser::input
