/*
 * Pins down what validate accepts, trims and refuses, the byte limit check_size applies, the
 * schema text, and how Failure is written and made from account errors. The main test is driven by
 * a table of edits: each changes a fresh valid report, and the answer must be acceptance or one
 * exact code. Several limits are tested in pairs, the last value allowed and the first refused, so
 * a limit that moves either way fails here.
 */
#include "apps/desktop/src/feedback/validate.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "apps/desktop/src/account/provider.h"
#include "apps/desktop/src/feedback/error.h"
#include "apps/desktop/src/feedback/model.h"
#include "common/jsonread/parse.h"

namespace morvalix::desktop::feedback {
namespace {

// The baseline must itself be valid, since a refused case proves its rule only if nothing else in
// the report is wrong. It has no screenshot, so the screenshot step is skipped unless an edit adds
// one.
json::Ordered report() {
  return *jsonread::parse(
      R"({"type":"bug","description":"It crashed","technical":{"app_version":"0.1.26","macos_version":"15.1"}})");
}

// Padded base64 of n bytes of "A" (n a multiple of 3 gives no padding).
std::string base64_of(std::size_t n) {
  std::string out;
  // The exact length with padding: 4 characters for each started group of 3 bytes, so 4 bytes give
  // (4 + 2) / 3 * 4 = 8.
  out.reserve((n + 2) / 3 * 4);
  for (std::size_t i = 0; i + 3 <= n; i += 3) out += "QUFB";
  if (n % 3 == 1) out += "QQ==";
  // The unused low bits of the last letter are zero, as strict decoding demands. 2097152 bytes
  // leave 2 over and end here, while 2097153 leave none; both texts are 2796204 characters long,
  // so only the decoded count tells the two size cases apart.
  if (n % 3 == 2) out += "QUE=";
  return out;
}

// The default content type is one the schema accepts, so a case that gives only the base64 is
// judged on that alone.
void screenshot(json::Ordered& r, std::string b64, std::string type = "image/png") {
  r["screenshot"] = {{"content_type", std::move(type)}, {"base64", std::move(b64)}};
}

TEST(FeedbackValidate, EachRuleInItsOrder) {
  using Edit = std::function<void(json::Ordered&)>;
  struct Case {
    const char* name;
    Edit edit;
    std::string_view code;  // empty: accepted
  };
  // 1 + 63 = 64 characters, the longest error code accepted; one more letter makes the refused
  // case of 65. Two edits hold this string by reference, so it has to outlive the table.
  const std::string code64 = "a" + std::string(63, 'b');
  const Case cases[] = {
      {"the report as it stands", [](json::Ordered&) {}, ""},
      {"a description of spaces and line feeds", [](json::Ordered& r) { r["description"] = "  \n \n\u3000 "; },
       kInvalidFeedback},
      {"no description", [](json::Ordered& r) { r.erase("description"); }, kInvalidFeedback},
      {"a description that is not a text", [](json::Ordered& r) { r["description"] = 5; }, kInvalidFeedback},
      {"10000 characters of two bytes", [](json::Ordered& r) {
         std::string d;
         // Each pair of bytes is one character, so the text has 20000 bytes but 10000 characters;
         // it passes because the schema's limit counts characters.
         for (int i = 0; i < 10000; ++i) d += "\xc3\xa9";
         r["description"] = d;
       }, ""},
      {"10001 characters", [](json::Ordered& r) { r["description"] = std::string(10001, 'x'); }, kInvalidFeedback},
      {"an unknown type", [](json::Ordered& r) { r["type"] = "praise"; }, kInvalidFeedback},
      {"not an object", [](json::Ordered& r) { r = json::Ordered::array({1}); }, kInvalidFeedback},
      {"screenshot null", [](json::Ordered& r) { r["screenshot"] = nullptr; }, kInvalidScreenshot},
      {"screenshot without base64", [](json::Ordered& r) { r["screenshot"] = {{"content_type", "image/png"}}; },
       kInvalidScreenshot},
      {"base64 not a text", [](json::Ordered& r) { r["screenshot"] = {{"content_type", "image/png"}, {"base64", 7}}; },
       kInvalidScreenshot},
      {"an empty base64", [](json::Ordered& r) { screenshot(r, ""); }, kInvalidScreenshot},
      {"base64 without its padding", [](json::Ordered& r) { screenshot(r, "QUI"); }, kInvalidScreenshot},
      {"base64 with its padding", [](json::Ordered& r) { screenshot(r, "QUI="); }, ""},
      {"base64 with stray bits", [](json::Ordered& r) { screenshot(r, "QUJ="); }, kInvalidScreenshot},
      {"base64url letters", [](json::Ordered& r) { screenshot(r, "QU-_"); }, kInvalidScreenshot},
      {"base64 with a line feed", [](json::Ordered& r) { screenshot(r, "QUFB\nQUFB"); }, kInvalidScreenshot},
      {"2097152 decoded bytes", [](json::Ordered& r) { screenshot(r, base64_of(kScreenshotLimit)); }, ""},
      {"2097153 decoded bytes", [](json::Ordered& r) { screenshot(r, base64_of(kScreenshotLimit + 1)); },
       kInvalidScreenshot},
      {"a bad screenshot with a bad type",
       [](json::Ordered& r) {
         // Two rules are broken at once: the type fails the schema and "QUI" lacks its padding.
         // The screenshot's code is the answer because validate checks the base64 before it runs
         // the schema.
         r["type"] = "praise";
         screenshot(r, "QUI");
       },
       kInvalidScreenshot},
      {"a content type outside the three", [](json::Ordered& r) { screenshot(r, "QUI=", "image/gif"); },
       kInvalidFeedback},
      {"a screenshot without its content type", [](json::Ordered& r) { r["screenshot"] = {{"base64", "QUI="}}; },
       kInvalidFeedback},
      {"no technical", [](json::Ordered& r) { r.erase("technical"); }, kInvalidFeedback},
      {"no macos_version", [](json::Ordered& r) { r["technical"].erase("macos_version"); }, kInvalidFeedback},
      {"no app_version", [](json::Ordered& r) { r["technical"].erase("app_version"); }, kInvalidFeedback},
      {"an unknown member at the top", [](json::Ordered& r) { r["extra"] = 1; }, kInvalidFeedback},
      {"an unknown member in technical", [](json::Ordered& r) { r["technical"]["extra"] = 1; }, kInvalidFeedback},
      {"an unknown member in screenshot",
       [](json::Ordered& r) {
         // The base64 has to be good here, or the report would be refused before the schema sees
         // the extra member.
         screenshot(r, "QUI=");
         r["screenshot"]["extra"] = 1;
       },
       kInvalidFeedback},
      {"11 error codes", [](json::Ordered& r) { r["technical"]["error_codes"] = std::vector<std::string>(11, "e"); },
       kInvalidFeedback},
      {"an upper-case error code",
       [](json::Ordered& r) { r["technical"]["error_codes"] = {"account_failed", "Account_failed"}; },
       kInvalidFeedback},
      {"an error code of 65 characters",
       [&](json::Ordered& r) { r["technical"]["error_codes"] = {code64 + "c"}; }, kInvalidFeedback},
      {"an error code starting with a digit", [](json::Ordered& r) { r["technical"]["error_codes"] = {"1a"}; },
       kInvalidFeedback},
      {"10 error codes of 64 characters",
       [&](json::Ordered& r) { r["technical"]["error_codes"] = std::vector<std::string>(10, code64); }, ""},
      {"app_version 1.2.3-beta.4", [](json::Ordered& r) { r["technical"]["app_version"] = "1.2.3-beta.4"; }, ""},
      {"app_version 1.2", [](json::Ordered& r) { r["technical"]["app_version"] = "1.2"; }, kInvalidFeedback},
      {"app_version 1.2.3-preview.1", [](json::Ordered& r) { r["technical"]["app_version"] = "1.2.3-preview.1"; },
       kInvalidFeedback},
      {"app_version with text around it", [](json::Ordered& r) { r["technical"]["app_version"] = "v1.2.3 "; },
       kInvalidFeedback},
      {"macos_version 15", [](json::Ordered& r) { r["technical"]["macos_version"] = "15"; }, kInvalidFeedback},
      {"macos_version 15.0", [](json::Ordered& r) { r["technical"]["macos_version"] = "15.0"; }, ""},
      {"macos_version 14.6.1", [](json::Ordered& r) { r["technical"]["macos_version"] = "14.6.1"; }, ""},
      {"a reply address", [](json::Ordered& r) { r["reply_email"] = "o'neil+x@mail.example.org"; }, ""},
      {"a reply address of 255 characters",
       [](json::Ordered& r) { r["reply_email"] = std::string(60, 'a') + "@" + std::string(190, 'b') + ".com"; },
       kInvalidFeedback},
      {"reply address a@b", [](json::Ordered& r) { r["reply_email"] = "a@b"; }, kInvalidFeedback},
      {"reply address a..b@c.de", [](json::Ordered& r) { r["reply_email"] = "a..b@c.de"; }, kInvalidFeedback},
      // The pattern alone lets a local part of 65 characters through.
      {"a local part over 64 octets",
       [](json::Ordered& r) { r["reply_email"] = std::string(65, 'a') + "@example.com"; }, kInvalidFeedback},
  };
  for (const auto& c : cases) {
    // Built anew for each case, so no edit carries over into the next.
    json::Ordered r = report();
    c.edit(r);
    auto got = validate(r);
    if (c.code.empty()) {
      // The streamed error is evaluated only when the check fails, which is when got holds one.
      EXPECT_TRUE(got) << c.name << ": " << got.error().code;
    } else {
      // Has to stop the test rather than go on: reading error() of an accepted report is
      // undefined.
      ASSERT_FALSE(got) << c.name;
      // Compares the whole Failure, so a retry_after that is set would fail the case too.
      EXPECT_EQ(got.error(), (Failure{std::string(c.code), std::nullopt})) << c.name;
    }
  }
}

TEST(FeedbackValidate, TrimsTheDescriptionAndKeepsTheRest) {
  json::Ordered r = report();
  // U+2003 takes three bytes in UTF-8, so trimming has to step by code points and not by bytes.
  r["description"] = "\u2003 hi \n";
  screenshot(r, "QUI=");
  auto got = validate(r);
  ASSERT_TRUE(got) << got.error().code;
  EXPECT_EQ((*got)["description"], "hi");
  r["description"] = "hi";
  // validate worked on a copy, so r can serve as the expected value once its description is
  // replaced. Comparing the written texts covers the order of the members as well as their values.
  EXPECT_EQ(compact(*got), compact(r));
  // Inner white space stays.
  r["description"] = " a \n b ";
  EXPECT_EQ((*validate(r))["description"], "a \n b");
}

TEST(FeedbackValidate, CompactSizeLimit) {
  // The schema's own limits keep a report below 3 MiB, so the size step is
  // checked on values made to the byte.
  const std::string frame = compact(json::Ordered{{"d", ""}});
  // The frame is the text around an empty value, so n - frame.size() one-byte letters bring the
  // compact form to exactly n bytes. n must not be below the frame's size, as the subtraction is
  // unsigned.
  auto of_size = [&](std::size_t n) { return json::Ordered{{"d", std::string(n - frame.size(), 'x')}}; };
  // Checks the helper itself before the limit is tested with it: 3 * 1024 * 1024 + 1 = 3145729.
  ASSERT_EQ(compact(of_size(kBodyLimit + 1)).size(), 3145729u);
  EXPECT_EQ(check_size(of_size(kBodyLimit + 1)).error(), (Failure{std::string(kBodyTooLarge), std::nullopt}));
  // The limit is inclusive: exactly 3145728 bytes still pass.
  EXPECT_TRUE(check_size(of_size(kBodyLimit)));
  // Escapes count as written: 6 bytes for a control character.
  const std::string controls(kBodyLimit / 6, '\x01');
  // 524288 characters at 6 bytes each fill the 3145728 bytes alone, and the frame around them
  // takes the text over, though the string in memory is only a sixth of that.
  EXPECT_FALSE(check_size(json::Ordered{{"d", controls}}));
}

TEST(FeedbackValidate, SchemaTextNamesItsContract) {
  auto doc = jsonread::parse(schema_text());
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["$id"], std::string(schema_id()));
  EXPECT_TRUE(std::string_view(schema_id()).ends_with("/contracts/feedback_v1.schema.json"));
  EXPECT_EQ((*doc)["title"], "Halvorek desktop feedback v1");
  EXPECT_EQ((*doc)["$schema"], "https://json-schema.org/draft/2020-12/schema");
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc->items()) keys.push_back(k);
  // Compared as a sequence, so adding, removing or moving a top-level member of the schema fails
  // here.
  EXPECT_EQ(keys, (std::vector<std::string>{"$schema", "type", "properties", "required", "additionalProperties", "$id",
                                            "title"}));
}

TEST(FeedbackFailure, WrittenWithBothKeys) {
  EXPECT_EQ((Failure{std::string(kOutboxFull), std::nullopt}).json(),
            R"({"code":"FEEDBACK_OUTBOX_FULL","retry_after":null})");
  EXPECT_EQ((Failure{std::string(kRateLimited), 120}).json(), R"({"code":"RATE_LIMITED","retry_after":120})");
  // The largest unsigned 64-bit value fits neither a signed integer nor a double exactly, so it
  // comes out right only if written as unsigned.
  EXPECT_EQ((Failure{std::string(kRateLimited), UINT64_MAX}).json(),
            R"({"code":"RATE_LIMITED","retry_after":18446744073709551615})");
}

TEST(FeedbackFailure, AccountCodes) {
  // Disabled, storage and connection errors keep a meaning of their own; the other rows, the empty
  // code among them, end as kUnauthorized.
  const std::pair<std::string_view, std::string_view> table[] = {
      {"account_disabled", kDisabled},
      {"account_storage_failed", kStorage},
      {"account_connection_failed", kNetwork},
      {"account_revoked", kUnauthorized},
      {"account_invalid_url", kUnauthorized},
      {"account_invalid_session", kUnauthorized},
      {"account_busy", kUnauthorized},
      {"", kUnauthorized},
  };
  for (const auto& [account, code] : table) {
    EXPECT_EQ(Failure::account(account), (Failure{std::string(code), std::nullopt})) << account;
  }
  // An account error keeps its sentinel through wrapping.
  EXPECT_EQ(Failure::account(Error(account::ErrConnectionFailed).wrap("token")).code, kNetwork);
  // The wrapping text must not matter: a storage error that lost its sentinel would no longer be
  // told from the codes that mean kUnauthorized.
  EXPECT_EQ(Failure::account(Error(account::ErrStorageFailed).wrap("vault")).code, kStorage);
  EXPECT_EQ(Failure::account(Error(account::ErrRevoked)).code, kUnauthorized);
}

}  // namespace
}  // namespace morvalix::desktop::feedback
