#include "apps/desktop/src/feedback/validate.h"

#include <memory>
#include <string_view>

#include <sodium.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "apps/desktop/src/feedback/model.h"
#include "common/jsonread/parse.h"
#include "common/jsonschema/jsonschema.h"

namespace morvalix::desktop::feedback {

namespace {

// Leading and trailing code points with the White_Space property.
std::string_view trim(std::string_view s) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  const auto n = static_cast<std::int32_t>(s.size());
  std::int32_t start = 0;
  while (start < n) {
    std::int32_t next = start;
    UChar32 c;
    U8_NEXT(p, next, n, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    start = next;
  }
  std::int32_t end = n;
  while (end > start) {
    std::int32_t before = end;
    UChar32 c;
    U8_PREV(p, start, before, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = before;
  }
  return s.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

// Strict base64 as libsodium's original variant reads it: the RFC 4648
// alphabet, "=" padding required, no bits left over, nothing ignored.
bool screenshot_ok(const json::Ordered& report) {
  const auto shot = report.find("screenshot");
  if (!shot->is_object()) return false;
  const auto text = shot->find("base64");
  if (text == shot->end() || !text->is_string()) return false;
  const auto& b64 = text->get_ref<const std::string&>();
  if (b64.empty() || b64.size() > kScreenshotTextLimit) return false;
  // Decoded only to be counted: one byte of room more than the limit tells
  // a text over it from one that fills it.
  const auto buf = std::make_unique_for_overwrite<unsigned char[]>(kScreenshotLimit);
  std::size_t decoded = 0;
  if (sodium_base642bin(buf.get(), kScreenshotLimit, b64.data(), b64.size(), nullptr, &decoded, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return false;
  }
  return decoded >= 1 && decoded <= kScreenshotLimit;
}

}  // namespace

std::string compact(const json::Ordered& report) { return json::encode(report, false); }

Answer<void> check_size(const json::Ordered& report) {
  if (compact(report).size() > kBodyLimit) return refuse(kBodyTooLarge);
  return {};
}

Answer<json::Ordered> validate(json::Ordered report) {
  if (report.is_object()) {
    if (auto d = report.find("description"); d != report.end() && d->is_string()) {
      auto& s = d->get_ref<std::string&>();
      const std::string_view kept = trim(s);
      if (kept.size() != s.size()) s = std::string(kept);
    }
    if (report.contains("screenshot") && !screenshot_ok(report)) return refuse(kInvalidScreenshot);
  }
  // Compiled afresh each time: the text is the one authority on the format.
  auto doc = jsonread::parse(schema_text());
  if (!doc) return refuse(kInvalidFeedback);
  auto schema = jsonschema::Schema::Compile("feedback_v1.schema.json", *doc, jsonschema::Options{.assert_email = true});
  if (!schema || !schema->Validate(report)) return refuse(kInvalidFeedback);
  if (auto r = check_size(report); !r) return std::unexpected(r.error());
  return report;
}

}  // namespace morvalix::desktop::feedback
