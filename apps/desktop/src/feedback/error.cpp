/*
 * Writes a failure as the page's JSON record and reduces account errors, given as a code or as an
 * error value, to feedback codes.
 */
#include "apps/desktop/src/feedback/error.h"

#include "apps/desktop/src/account/provider.h"
#include "common/json/json.h"

namespace morvalix::desktop::feedback {

std::string Failure::json() const {
  json::Writer w;
  w.begin_object().member("code", code).key("retry_after");
  if (retry_after) {
    w.unsigned_integer(*retry_after);
  } else {
    w.null();
  }
  return w.end_object().take();
}

Failure Failure::account(std::string_view code) {
  if (code == account::ErrDisabled.text) return Failure{std::string(kDisabled), std::nullopt};
  if (code == account::ErrStorageFailed.text) return Failure{std::string(kStorage), std::nullopt};
  if (code == account::ErrConnectionFailed.text) return Failure{std::string(kNetwork), std::nullopt};
  return Failure{std::string(kUnauthorized), std::nullopt};
}

// Sentinels are tried in this order and the first match decides. An error carrying none of the
// three becomes "UNAUTHORIZED", as an unknown code does above.
Failure Failure::account(const Error& e) {
  for (const Sentinel* s : {&account::ErrDisabled, &account::ErrStorageFailed, &account::ErrConnectionFailed}) {
    if (e.is(*s)) return account(s->text);
  }
  return Failure{std::string(kUnauthorized), std::nullopt};
}

}  // namespace morvalix::desktop::feedback
