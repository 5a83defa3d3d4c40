/*
 * Checks how rows lose secrets and how archives and import requests are written and read as JSON,
 * with no database involved. The redaction cases go from JSON text to a Row, through RedactRow in
 * place, and back to text for an exact comparison. The archive cases encode a small Archive, parse
 * the result and decode it again. The request cases pair one JSON document each with whether
 * DecodeRequest must take it.
 */
#include <gtest/gtest.h>

#include "server/internal/memorytransfer/memorytransfer.h"

namespace morvalix::memorytransfer {
namespace {

// Secrets are assembled at run time so that this file holds none.
std::string cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) out += p;
  return out;
}

// The parse check is an EXPECT because ASSERT needs a function returning void. Text that fails to
// parse is therefore reported and yields an empty row.
Row row_of(const std::string& json) {
  auto v = Parse(json);
  EXPECT_TRUE(v) << json;
  Row row;
  if (v) {
    for (auto& [name, value] : v->members) row.emplace(name, value);
  }
  return row;
}

// Row is a sorted map, so members come out in ascending name order whatever order they went in.
// Expected strings must list them that way.
std::string text_of(const Row& row) {
  Value v;
  v.kind = Value::Kind::object;
  for (const auto& [name, value] : row) v.members.emplace_back(name, value);
  return Encode(v);
}

TEST(TransferRedact, RowsLoseTheirSecretsAndKeepEverythingElse) {
  const std::string key = cat({"sk-", "ant-", "api03-Xy_z-12345678"});
  const std::string pass = cat({"pass", "word"});
  struct Case {
    const char* name;
    std::string row;
    std::string want;
  };
  // Expected values pin more than the replacement. The settings object is re-encoded with sorted
  // members (password, z, on, a becomes a, on, password, z), yet 1.50 keeps its zero. The value
  // that is not JSON loses "token=" along with the key, while its trailing " {" stays.
  const Case cases[] = {
      {"credential in a text member",
       R"({"id":"m1","text":"use )" + key + R"( for the api","used_count":3,"weight":0.1000000000000000055511})",
       R"({"id":"m1","text":"use [REDACTED] for the api","used_count":3,"weight":0.1000000000000000055511})"},
      {"settings value with a secret member",
       R"({"key":"memory_x","value":"{\")" + pass + R"(\":\"hunter2\",\"z\":1.50,\"on\":true,\"a\":null}"})",
       R"({"key":"memory_x","value":"{\"a\":null,\"on\":true,\")" + pass + R"(\":\"[REDACTED]\",\"z\":1.50}"})"},
      {"settings value with a credential nested in an array",
       R"({"key":"memory_y","value":"{\"list\":[\")" + key + R"(\",2]}"})",
       R"({"key":"memory_y","value":"{\"list\":[\"[REDACTED]\",2]}"})"},
      {"clean settings value stays as written",
       R"({"key":"memory_budget_chars","value":"12000"})", R"({"key":"memory_budget_chars","value":"12000"})"},
      {"value that is not JSON is redacted as text",
       R"({"key":"k","value":"token=)" + key + R"( {"})", R"({"key":"k","value":"[REDACTED] {"})"},
      {"numbers booleans and null untouched", R"({"a":1e5,"b":false,"c":null})", R"({"a":1e5,"b":false,"c":null})"},
  };
  for (const Case& c : cases) {
    Row row = row_of(c.row);
    RedactRow(row);
    EXPECT_EQ(text_of(row), c.want) << c.name;
  }
}

// The expected order starts with usage_signals and file_fingerprints, unlike the order of the
// struct's fields. Empty tables must appear as [].
TEST(TransferArchive, WritesEveryMemberInItsOrder) {
  Archive a;
  a.schema_version = Value::Number("1");
  a.projects.push_back({"p1", "One"});
  a.records.push_back(row_of(R"({"text":"t","id":"m1"})"));
  EXPECT_EQ(Encode(a),
            R"({"usage_signals":[],"file_fingerprints":[],"schema_version":1,"projects":[{"id":"p1","name":"One"}],)"
            R"("records":[{"id":"m1","text":"t"}],"revisions":[],"links":[],"tombstones":[],"settings":[],)"
            R"("reinforcements":[],"uses":[]})");
  // Archive declares no equality operator, so the round trip is compared through its encoded text.
  auto back = Parse(Encode(a));
  ASSERT_TRUE(back);
  auto again = DecodeArchive(*back);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(Encode(*again), Encode(a));
}

TEST(TransferArchive, DecodesStrictly) {
  struct Case {
    const char* json;
    bool ok;
  };
  // A null array is accepted, but a schema_version given as text is not. A slash is refused in
  // to_ref only when to_type is "memory", since a file reference is a path.
  const Case cases[] = {
      {R"({"archive":{"schema_version":1}})", true},
      {R"({"archive":{"schema_version":1,"records":null,"links":[]},"projects":{"A":"B"}})", true},
      {R"({"archive":{"schema_version":1},"extra":1})", false},
      {R"({"archive":{"schema_version":1,"memories":[]}})", false},
      {R"({"archive":{"schema_version":1,"projects":[{"id":"A","name":"a","path":"/x"}]}})", false},
      {R"({"archive":{"schema_version":"1"}})", false},
      {R"({"archive":{"records":[1]}})", false},
      {R"({"archive":{"records":[{"text":["nested"]}]}})", false},
      {R"({"archive":{},"projects":{"A":1}})", false},
      {R"({"projects":{}})", false},
      {R"({"archive":[]})", false},
      // Ids: no control character (C0, DEL, C1) and no "/", in any table.
      {R"({"archive":{"records":[{"id":"m-1 \u00e9","text":"a/b"}]}})", true},
      {R"({"archive":{"records":[{"id":"m\u0001"}]}})", false},
      {R"({"archive":{"records":[{"id":"m\n"}]}})", false},
      {R"({"archive":{"records":[{"id":"m\u007f"}]}})", false},
      {R"({"archive":{"records":[{"id":"m\u0085"}]}})", false},
      {R"({"archive":{"records":[{"id":"../m"}]}})", false},
      {R"({"archive":{"records":[{"id":"m","superseded_by":"a/b"}]}})", false},
      {R"({"archive":{"revisions":[{"id":7,"memory_id":"m\t"}]}})", false},
      {R"({"archive":{"uses":[{"memory_id":"a/b"}]}})", false},
      {R"({"archive":{"links":[{"from_memory":"m\u001f"}]}})", false},
      {R"({"archive":{"links":[{"from_memory":"m","to_type":"memory","to_ref":"a/b"}]}})", false},
      {R"({"archive":{"links":[{"from_memory":"m","to_type":"file","to_ref":"src/a.ts"}]}})", true},
      {R"({"archive":{"projects":[{"id":"p/1","name":"a"}]}})", false},
  };
  for (const Case& c : cases) {
    auto v = Parse(c.json);
    // Each case must be well-formed JSON, so that a refusal comes from DecodeRequest and not from
    // the parser.
    ASSERT_TRUE(v) << c.json;
    auto req = DecodeRequest(*v);
    EXPECT_EQ(bool(req), c.ok) << c.json << (req ? "" : ": " + req.error().message());
    if (!req) {
      EXPECT_TRUE(req.error().is(ErrInvalid)) << c.json;
    }
  }
  auto v = Parse(R"({"archive":{"schema_version":1,"projects":[{"id":"A","name":"a"}]},"projects":{"A":"B"}})");
  ASSERT_TRUE(v);
  auto req = DecodeRequest(*v);
  ASSERT_TRUE(req);
  // Decoding keeps the mapping beside the archive: project A still has its own id below, and B
  // replaces it only during an import.
  EXPECT_EQ(req->projects.at("A"), "B");
  ASSERT_EQ(req->archive.projects.size(), 1u);
  // The extra parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ(req->archive.projects[0], (Project{"A", "a"}));
}

}  // namespace
}  // namespace morvalix::memorytransfer
