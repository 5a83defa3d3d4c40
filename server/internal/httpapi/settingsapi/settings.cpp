/*
 * Turns a PUT body into a selection and a failed write into its answer. The size, nesting and text
 * checks come before the parse, and the shape of the values is checked last.
 */
#include "server/internal/httpapi/settingsapi/settings.h"

#include "common/jsonread/parse.h"
#include "common/jsonread/strict.h"

namespace morvalix::httpapi::settingsapi {

Result<std::optional<userselect::Selection>> DecodeSelection(http::ResponseWriter& w, const http::Request& r) {
  if (r.body.size() > reply::kMaxBody) {
    w.close_after();
    return fail("http: request body too large");
  }
  if (!jsonread::nesting_within(r.body, reply::kMaxBodyDepth)) return fail("invalid json: exceeded max depth");
  if (auto clean = jsonread::check_text(r.body, reply::kMaxBodyDepth); !clean) return fail(clean.error());
  // Parsing the whole body refuses a second value or stray text after the
  // first, while white space may follow it.
  const json::Value v = json::Value::parse(r.body, nullptr, false);
  // The parse call has exceptions switched off, so a syntax error shows only as a discarded value.
  if (v.is_discarded()) return fail("invalid json");
  // A null body is a success without a selection, unlike {}, which gives an empty one.
  if (v.is_null()) return std::optional<userselect::Selection>{};
  if (!v.is_object()) return fail("json: cannot decode into selection");
  userselect::Selection out;
  for (const auto& [provider, names] : v.items()) {
    // The entry is made before the names are looked at, so {"claude":null} still yields claude
    // with an empty list.
    auto& list = out[provider];
    if (names.is_null()) continue;
    if (!names.is_array()) return fail("json: cannot decode into list of names");
    for (const auto& n : names) {
      if (!n.is_string()) return fail("json: cannot decode into name");
      list.push_back(n.get<std::string>());
    }
  }
  return std::optional<userselect::Selection>{std::move(out)};
}

void PutError(http::ResponseWriter& w, const Error& err) {
  if (err.is(userselect::ErrInvalid)) return reply::Code(w, 400, "invalid_request");
  reply::StoreError(w, err);
}

}  // namespace morvalix::httpapi::settingsapi
