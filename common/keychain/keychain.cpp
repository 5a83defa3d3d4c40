/*
 * Stores, reads and deletes small values in an exchangeable back end, and checks ids and values
 * before a call reaches it. Put confirms its write by reading the value back through Get. Get and
 * Begin hand the back end's answer to found_value, so both treat a missing entry and trailing
 * newlines alike. Without a back end, Begin yields nothing, while the other operations return an
 * error.
 */
#include "common/keychain/keychain.h"

#include <algorithm>

namespace morvalix::keychain {

namespace {

// The ranges are spelled out so that the result does not depend on the locale, as isalnum would.
bool id_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

bool value_char(char c) {
  switch (c) {
    case '.':
    case '_':
    case '~':
    case '+':
    case '/':
    case '=':
    case ':':
      return true;
    default:
      return id_char(c);
  }
}

// A service name is an id once its dots read as hyphens.
bool valid_service(std::string_view service) {
  if (service.empty() || service.size() > kMaxID) return false;
  return std::all_of(service.begin(), service.end(), [](char c) { return c == '.' || id_char(c); });
}

Result<void> no_backend() { return fail(Error(std::string(ErrUnavailable.text) + ": no secret store").also(ErrUnavailable)); }

}  // namespace

bool ValidID(std::string_view id) {
  return !id.empty() && id.size() <= kMaxID && std::all_of(id.begin(), id.end(), id_char);
}

bool ValidValue(std::string_view value, std::size_t limit) {
  // Zero stands for the default limit, not for an empty range.
  if (limit == 0) limit = kDefaultLimit;
  if (value.size() < kMinValue || value.size() > limit) return false;
  return std::all_of(value.begin(), value.end(), value_char);
}

bool ValidToken(std::string_view token) { return ValidValue(token, kDefaultLimit); }

std::string ServiceName(std::string_view area, std::string_view instance) {
  std::string s(kServicePrefix);
  s.append(area).append(".").append(instance);
  return s;
}

Result<void> Keychain::Put(std::string_view id, std::string_view value) const {
  // Arguments are checked before the back end, so a bad id is reported as invalid even where no
  // store exists.
  if (!ValidID(id) || !ValidValue(value, Limit) || !valid_service(Service)) return fail(ErrInvalid);
  if (!Backend) return fail(no_backend().error().wrap("keychain add"));
  if (auto r = Backend->store(Service, id, value); !r) return fail(r.error().wrap("keychain add"));
  auto back = Get(id);
  // Get has already wrapped this error, so it is passed on as it is.
  if (!back) return fail(back.error());
  if (*back != value) return fail("keychain add: stored value differs");
  return {};
}

namespace {

// Trimming newlines cannot alter a value written by Put, because value_char refuses them.
Result<std::string> found_value(Result<std::optional<std::string>> found) {
  if (!found) return fail(found.error().wrap("keychain find"));
  if (!*found) return fail(ErrNotFound);
  std::string value = std::move(**found);
  while (!value.empty() && value.back() == '\n') value.pop_back();
  return value;
}

}  // namespace

Result<std::string> Keychain::Get(std::string_view id) const {
  if (!ValidID(id)) return fail(ErrInvalid);
  if (!Backend) return fail(no_backend().error().wrap("keychain find"));
  return found_value(Backend->lookup(Service, id));
}

std::optional<std::function<Result<std::string>()>> Keychain::Begin(std::string_view id) const {
  // A bad id, a missing back end and a lookup that cannot be started look the same to the caller.
  if (!ValidID(id) || !Backend) return std::nullopt;
  auto pending = Backend->begin_lookup(Service, id);
  if (!pending) return std::nullopt;
  // The back end lives as long as its lookup does.
  return [backend = Backend, pending = std::move(*pending)] { return found_value(pending()); };
}

Result<void> Keychain::Delete(std::string_view id) const {
  if (!ValidID(id)) return fail(ErrInvalid);
  if (!Backend) return fail(no_backend().error().wrap("keychain delete"));
  if (auto r = Backend->clear(Service, id); !r) return fail(r.error().wrap("keychain delete"));
  return {};
}

}  // namespace morvalix::keychain
