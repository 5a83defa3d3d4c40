/*
 * Reads and saves the office layout as raw text. A PUT passes from the size check through
 * decodeConfig to the store and then to the event bus, and it is answered with the saved settings
 * only when all of these succeed. The layout is parsed just to check it; what gets stored is the
 * slice of the body the client sent.
 */
#include "server/internal/httpapi/officeapi/officeapi.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

#include "common/jsonread/parse.h"
#include "common/jsonread/strict.h"
#include "common/log/log.h"
#include "server/internal/httpapi/reply/reply.h"

namespace morvalix::httpapi::officeapi {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A layout's "version" must be an integer that fits in 64 bits; a fraction,
// an exponent or a string is refused like a missing one.
bool integer_version(const json::Ordered& config) {
  auto it = config.find("version");
  if (it == config.end()) return false;
  if (it->is_number_unsigned()) {
    // 9223372036854775807 passes and 9223372036854775808, which still parses as unsigned, fails.
    // Negative integers skip this branch and pass below, where 1.5 and 1e2 fail.
    return it->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  }
  return it->is_number_integer();
}

}  // namespace

Result<std::string> decodeConfig(std::string_view body) {
  jsonread::ParseOptions last_wins;
  last_wins.duplicates = jsonread::Duplicates::last_wins;
  // The config is stored as written, so its text must be clean.
  if (auto clean = jsonread::check_text(body); !clean) return fail(clean.error());
  auto first = jsonread::parse_prefix(body, last_wins);
  if (!first) return fail(first.error());
  for (char c : body.substr(first->consumed)) {
    if (!is_space(c)) return fail(ErrExtraValue);
  }
  if (first->value.is_null()) return fail(ErrInvalidConfig);
  if (!first->value.is_object()) return fail("json: cannot decode office settings from a non-object");

  // The parsed value no longer has the original bytes, so the members are read again as raw text.
  auto members = jsonread::object_members(body.substr(0, first->consumed));
  if (!members) return fail(members.error());
  std::optional<std::string_view> raw;
  for (const auto& m : *members) {
    // There is no break, so a later "config" replaces an earlier one.
    if (m.key == "config") raw = m.value;
  }
  // Size counts raw bytes, inner white space included, and is tested before the second parse:
  // 65536 passes, 65537 does not.
  if (!raw || raw->size() > kMaxConfig) return fail(ErrInvalidConfig);
  auto config = jsonread::parse(*raw, last_wins);
  if (!config || !config->is_object() || !integer_version(*config)) return fail(ErrInvalidConfig);
  return std::string(*raw);
}

contract::Envelope settingsEvent(std::string event_suffix, std::string occurred_at) {
  contract::Envelope e;
  e.schema_version = 1;
  e.event_id = "settings:" + std::move(event_suffix);
  e.occurred_at = std::move(occurred_at);
  e.type = "settings.updated";
  // The payload names the setting and not its value, so a receiver has to fetch the layout itself.
  e.payload = R"({"key":"office_layout"})";
  return e;
}

void Routes(http::Mux& mux, Deps deps) {
  // Both handlers share this copy, which lives as long as either of them.
  auto d = std::make_shared<const Deps>(std::move(deps));
  mux.handle("GET /v1/settings/office", [d](http::ResponseWriter& w, http::Request& r) {
    reply::Result(w, 200, d->Store->OfficeSettings(Context().with_stop(r.stop)));
  });
  mux.handle("PUT /v1/settings/office", [d](http::ResponseWriter& w, http::Request& r) {
    if (r.body.size() > reply::kMaxBody) {
      w.close_after();
      return reply::Code(w, 400, "invalid_request");
    }
    auto config = decodeConfig(r.body);
    if (!config) return reply::Code(w, 400, "invalid_request");
    auto saved = d->Store->PutOfficeSettings(Context().with_stop(r.stop), *config);
    if (!saved) return reply::StoreError(w, saved.error());
    // The layout stays saved when the announcement fails; the client learns
    // of the failure and other windows reload on the next save.
    if (auto sent = d->Events->Append(settingsEvent(d->NewID(), d->Now())); !sent) {
      log::warn("office settings event", {{"err", sent.error().message()}});
      return reply::StoreError(w, sent.error());
    }
    reply::JSON(w, 200, *saved);
  });
}

}  // namespace morvalix::httpapi::officeapi
