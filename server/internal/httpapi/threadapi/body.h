// Reading JSON request bodies of this package: the members of an object by
// type, with absent and null told apart where a route needs it. The first
// mistake is kept and every later read returns a default, so a handler reads
// straight through and checks ok() once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/json.h"

namespace morvalix::httpapi::threadapi {

class Fields {
 public:
  explicit Fields(const json::Value& v) : v_(v), ok_(v.is_object()) {}

  bool ok() const { return ok_; }

  // The member, or nullptr when absent (or when the body is not an object).
  const json::Value* find(std::string_view key) const {
    if (!v_.is_object()) return nullptr;
    auto it = v_.find(key);
    return it == v_.end() ? nullptr : &*it;
  }

  // A text member; absent and null read as empty.
  std::string text(std::string_view key) {
    const json::Value* m = find(key);
    if (!m || m->is_null()) return {};
    if (!m->is_string()) {
      ok_ = false;
      return {};
    }
    return m->get<std::string>();
  }

  // A list of texts; absent and null read as empty.
  std::vector<std::string> texts(std::string_view key) {
    const json::Value* m = find(key);
    if (!m || m->is_null()) return {};
    std::vector<std::string> out;
    if (!m->is_array()) {
      ok_ = false;
      return out;
    }
    for (const auto& e : *m) {
      if (!e.is_string()) {
        ok_ = false;
        return {};
      }
      out.push_back(e.get<std::string>());
    }
    return out;
  }

  // A text member a patch may set: absent is nothing, null is a mistake.
  std::optional<std::string> patch_text(std::string_view key) {
    const json::Value* m = find(key);
    if (!m) return std::nullopt;
    if (!m->is_string()) {
      ok_ = false;
      return std::nullopt;
    }
    return m->get<std::string>();
  }

  std::optional<bool> patch_bool(std::string_view key) {
    const json::Value* m = find(key);
    if (!m) return std::nullopt;
    if (!m->is_boolean()) {
      ok_ = false;
      return std::nullopt;
    }
    return m->get<bool>();
  }

  // A whole number member that fits in 64 bits; absent or null is a mistake.
  std::int64_t integer(std::string_view key) {
    const json::Value* m = find(key);
    if (!m || !m->is_number_integer() ||
        (m->is_number_unsigned() && m->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))) {
      ok_ = false;
      return 0;
    }
    return m->get<std::int64_t>();
  }

 private:
  const json::Value& v_;
  bool ok_;
};

}  // namespace morvalix::httpapi::threadapi
