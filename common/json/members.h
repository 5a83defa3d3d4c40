// Small readers of decoded objects' members, for records read by hand.
#pragma once

#include <string>

namespace morvalix::json {

// Reads an optional text member of a decoded object into out: absent and
// null leave out as it was; false when the member holds anything but a text.
template <class J>
bool optional_text(const J& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->template get<std::string>();
  return true;
}

}  // namespace morvalix::json
