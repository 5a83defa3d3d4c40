/*
 * Reads an address with libpq's own parser and copies what it sets into owned strings, which are
 * then lent out as pointer arrays. Keywords and values are added in pairs, so the same index in
 * both lists belongs to one setting.
 */
#include "server/internal/dbtool/conninfo.h"

#include <libpq-fe.h>

#include <algorithm>
#include <utility>

namespace morvalix::dbtool {
namespace {

std::vector<const char*> pointers(const std::vector<std::string>& v) {
  std::vector<const char*> out;
  out.reserve(v.size() + 1);
  for (const auto& s : v) out.push_back(s.c_str());
  out.push_back(nullptr);
  return out;
}

}  // namespace

void ConnInfo::add(std::string key, std::string value) {
  keys.push_back(std::move(key));
  vals.push_back(std::move(value));
}

std::vector<const char*> ConnInfo::keywords() const { return pointers(keys); }

std::vector<const char*> ConnInfo::values() const { return pointers(vals); }

std::optional<ConnInfo> parse_conninfo(const std::string& dsn, std::span<const std::string_view> drop) {
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(dsn.c_str(), &err);
  if (err != nullptr) PQfreemem(err);
  if (opts == nullptr) return std::nullopt;
  ConnInfo out;
  for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
    // A null value marks a keyword the address does not set; passing over it leaves that setting
    // to libpq's defaults when connecting.
    if (o->val == nullptr) continue;
    const std::string_view k = o->keyword;
    if (k == "options") {
      out.options = o->val;
    } else if (k != "connect_timeout" && std::find(drop.begin(), drop.end(), k) == drop.end()) {
      out.add(std::string(k), o->val);
    }
  }
  PQconninfoFree(opts);
  return out;
}

}  // namespace morvalix::dbtool
