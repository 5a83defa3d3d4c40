/*
 * Holds the feedback contract as one string fixed at compile time and hands it out through two
 * accessors. The raw string is closed just before the $id value, the identifier macro is pasted
 * in, and a second raw string carries on. Both accessors return views of static storage, so a
 * caller may keep them for the life of the process.
 */
#include "apps/desktop/src/feedback/model.h"

namespace morvalix::desktop::feedback {

namespace {

// A macro, because adjacent literals are joined only at compile time. The vendor's address lands
// in the JSON unescaped, so a quote or backslash in it would break the schema text.
#define MORVALIX_FEEDBACK_SCHEMA_ID MORVALIX_VENDOR_URL "/contracts/feedback_v1.schema.json"

// JSON doubles each backslash of the patterns: "\\d" is the token \d.
constexpr std::string_view kSchema = R"({
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "type": "object",
  "properties": {
    "type": {"type": "string", "enum": ["bug", "suggestion", "other"]},
    "description": {"type": "string", "minLength": 1, "maxLength": 10000},
    "reply_email": {
      "type": "string",
      "maxLength": 254,
      "format": "email",
      "pattern": "^(?:[A-Za-z0-9_'+\\-]+\\.)*[A-Za-z0-9_'+\\-]*[A-Za-z0-9_+-]@(?:[A-Za-z0-9][A-Za-z0-9\\-]*\\.)+[A-Za-z]{2,}$"
    },
    "technical": {
      "type": "object",
      "properties": {
        "app_version": {"type": "string", "pattern": "^\\d{1,3}\\.\\d{1,3}\\.\\d{1,3}(?:-(?:alpha|beta|rc)\\.\\d{1,4})?$"},
        "macos_version": {"type": "string", "pattern": "^\\d{1,3}\\.\\d{1,3}(?:\\.\\d{1,3})?$"},
        "error_codes": {
          "type": "array",
          "maxItems": 10,
          "items": {"type": "string", "pattern": "^[a-z][a-z0-9_.]{0,63}$"},
          "default": []
        }
      },
      "required": ["app_version", "macos_version"],
      "additionalProperties": false
    },
    "screenshot": {
      "type": "object",
      "properties": {
        "content_type": {"type": "string", "enum": ["image/png", "image/jpeg", "image/webp"]},
        "base64": {
          "type": "string",
          "maxLength": 2796204,
          "pattern": "^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$"
        }
      },
      "required": ["content_type", "base64"],
      "additionalProperties": false
    }
  },
  "required": ["type", "description", "technical"],
  "additionalProperties": false,
  "$id": ")" MORVALIX_FEEDBACK_SCHEMA_ID R"(",
  "title": "Halvorek desktop feedback v1"
}
)";

}  // namespace

std::string_view schema_id() { return MORVALIX_FEEDBACK_SCHEMA_ID; }

// The base64 maxLength repeats kScreenshotTextLimit by hand: 2097152 bytes make 699051 groups of
// up to three, at 4 characters each 2796204.
std::string_view schema_text() { return kSchema; }

}  // namespace morvalix::desktop::feedback
