// The terminals of the desktop that wait for the user: a coding-agent tool
// that finished its turn or waits for an approval. The desktop posts the
// whole list each time it changes; Decode reads it strictly so that the relay
// keeps either a list it can trust or its previous one. Plain values and
// stateless functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/json/json.h"
#include "common/time/time.h"

namespace morvalix::mobile::termattention {

struct Item {
  std::string ID;
  std::string ProjectID;
  std::string Name;  // as the desktop reports it; may be empty
  std::string CLI;   // "claude" or "codex"
  std::string State; // "idle" or "approval"
  timefmt::Time Since{};
};

// The desktop's list: one JSON array of objects with only Item's six keys,
// nothing after it. Any fault anywhere refuses the whole list (empty, false);
// an empty array is (empty, true).
struct Decoded {
  std::vector<Item> items;
  bool ok = false;
};
Decoded Decode(std::string_view raw);

// {"id","project_id","name","cli","state","since"}, since in UTC RFC 3339.
json::Ordered to_json(const Item& item);

bool operator==(const Item& a, const Item& b);

}  // namespace morvalix::mobile::termattention
