// A PostgreSQL address taken apart into libpq's keyword and value lists, for
// the callers that connect with PQconnectdbParams or PQconnectStartParams
// after adding settings of their own (the database tools and the vault's
// proxy). Keeps no state; any thread may call it.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace morvalix::dbtool {

struct ConnInfo {
  std::vector<std::string> keys;
  std::vector<std::string> vals;
  // The address's own "options", held apart so a caller can append its "-c"
  // settings before adding them as one keyword.
  std::string options;

  void add(std::string key, std::string value);
  // The lists as the null-ended arrays libpq reads; they point into keys and
  // vals, so they hold only while those stay unchanged.
  std::vector<const char*> keywords() const;
  std::vector<const char*> values() const;
};

// The keywords of `dsn` that have a value, except "options" (see ConnInfo),
// "connect_timeout" (every caller sets its own limit) and those in `drop`;
// nothing when libpq cannot read the address.
std::optional<ConnInfo> parse_conninfo(const std::string& dsn, std::span<const std::string_view> drop = {});

}  // namespace morvalix::dbtool
