/*
 * Checks the path of a message from request line to response bytes, together with the helper codes
 * that failures carry. Decoding is tested by tables of refused and accepted lines, encoding by
 * exact bytes, since key order, slash escaping and the final line feed are part of the format. The
 * shorter ways of writing a success response are compared with building the envelope by success
 * and passing it to encode, which serves as the reference. The last test puts NaN and infinity
 * into values at several depths, where the encoders have to refuse them.
 */
#include "tessdrive/src/core/rpc_codec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace morvalix::tessdrive::core {
namespace {

using nlohmann::json;
using namespace std::string_literals;

// The wanted numbers follow the order of kAllHelperCodes, not numeric order: -32602 stands between
// -32008 and -32009. The loop runs over kAllHelperCodes, so a code added there needs its number at
// the same position in want.
TEST(HelperCode, NumbersInCaseOrder) {
  const int want[] = {-32000, -32001, -32002, -32003, -32004, -32005, -32006, -32007, -32008, -32602, -32009, -32010};
  for (std::size_t i = 0; i < kAllHelperCodes.size(); ++i) {
    const HelperCode code = kAllHelperCodes[i];
    EXPECT_EQ(number(code), want[i]) << raw_value(code);
    // Turning a code into its name and back must give the same code, which also shows that no two
    // codes share a name.
    EXPECT_EQ(helper_code(raw_value(code)), code);
  }
  EXPECT_EQ(raw_value(HelperCode::invalidParams), "invalid_params");
  EXPECT_EQ(raw_value(HelperCode::helperBusy), "helper_busy");
  // parse_error belongs to JSON-RPC's own failures and is no helper code, and the lookup of names
  // is case-sensitive.
  EXPECT_EQ(helper_code("parse_error"), std::nullopt);
  EXPECT_EQ(helper_code("Helper_Busy"), std::nullopt);
}

// Each row gives a line with the number, id and respond flag its failure must carry. The id is
// echoed only when decoding got as far as params; an earlier refusal has a null id even where the
// line holds a readable one. Only bad params in a request without an id turn respond off.
TEST(RPCCodec, DecodeRefusals) {
  struct Case {
    std::string line;
    int code;
    json id;  // the failure's own id
    bool respond;
  };
  // The byte \xff never occurs in valid UTF-8. The row with \0 needs the s suffix: without it the
  // string would end at the zero byte and be refused as truncated JSON, with the same code,
  // leaving the zero byte test unexercised.
  const Case cases[] = {
      {"", kParseError, nullptr, true},
      {"    ", kParseError, nullptr, true},
      {"{\"jsonrpc\":\"2.0\",\"id\":\"\xff\",\"method\":\"hello\"}", kParseError, nullptr, true},
      {"{\"jsonrpc\":\"2.0\",\"id\":\"a\",\"method\":\"hel\0lo\"}"s, kParseError, nullptr, true},
      {"{\"jsonrpc\":\"2.0\",", kParseError, nullptr, true},
      {"5", kInvalidRequest, nullptr, true},
      {"\"hello\"", kInvalidRequest, nullptr, true},
      {"[{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"hello\"}]", kInvalidRequest, nullptr, true},
      {"{\"id\":\"a\",\"method\":\"hello\"}", kInvalidRequest, nullptr, true},
      {"{\"jsonrpc\":\"1.0\",\"id\":\"a\",\"method\":\"hello\"}", kInvalidRequest, nullptr, true},
      {"{\"jsonrpc\":2.0,\"id\":\"a\",\"method\":\"hello\"}", kInvalidRequest, nullptr, true},
      {"{\"jsonrpc\":\"2.0\",\"id\":\"a\"}", kInvalidRequest, nullptr, true},
      {"{\"jsonrpc\":\"2.0\",\"id\":\"a\",\"method\":\"\"}", kInvalidRequest, nullptr, true},
      {"{\"jsonrpc\":\"2.0\",\"id\":\"a\",\"method\":7}", kInvalidRequest, nullptr, true},
      {"{\"jsonrpc\":\"2.0\",\"id\":true,\"method\":\"hello\"}", kInvalidRequest, nullptr, true},
      {"{\"jsonrpc\":\"2.0\",\"id\":[1],\"method\":\"hello\"}", kInvalidRequest, nullptr, true},
      {"{\"jsonrpc\":\"2.0\",\"id\":{},\"method\":\"hello\"}", kInvalidRequest, nullptr, true},
      // The id is checked before params, and the version before both.
      {"{\"jsonrpc\":\"2.0\",\"id\":false,\"method\":\"hello\",\"params\":[]}", kInvalidRequest, nullptr, true},
      {"{\"jsonrpc\":\"1.0\",\"id\":\"a\",\"method\":\"hello\",\"params\":[]}", kInvalidRequest, nullptr, true},
      {"{\"jsonrpc\":\"2.0\",\"id\":\"a\",\"method\":\"hello\",\"params\":[]}", -32602, "a", true},
      {"{\"jsonrpc\":\"2.0\",\"id\":null,\"method\":\"hello\",\"params\":\"x\"}", -32602, nullptr, true},
      {"{\"jsonrpc\":\"2.0\",\"method\":\"hello\",\"params\":[]}", -32602, nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto r = RPCCodec::decode(c.line);
    // Stops the test here on an unexpected success, because error() may be read only when the
    // result holds a failure.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().number, c.code);
    EXPECT_EQ(r.error().id, c.id);
    EXPECT_EQ(r.error().respond, c.respond);
  }
}

TEST(RPCCodec, DecodeRequests) {
  struct Case {
    std::string line;
    json id;
    bool has_id;
    json params;
  };
  // An id of null and an absent id both decode to null, so has_id alone tells them apart. The last
  // row shows that surrounding spaces, member order and an unknown member do not matter.
  const Case cases[] = {
      {"{\"jsonrpc\":\"2.0\",\"id\":\"x\",\"method\":\"hello\"}", "x", true, json::object()},
      {"{\"jsonrpc\":\"2.0\",\"id\":1.5,\"method\":\"hello\"}", 1.5, true, json::object()},
      {"{\"jsonrpc\":\"2.0\",\"id\":null,\"method\":\"hello\"}", nullptr, true, json::object()},
      {"{\"jsonrpc\":\"2.0\",\"method\":\"hello\",\"params\":{\"a\":[1]}}", nullptr, false, {{"a", {1}}}},
      {" {\"method\":\"hello\",\"jsonrpc\":\"2.0\",\"id\":-3,\"extra\":true} ", -3, true, json::object()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto r = RPCCodec::decode(c.line);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->method, "hello");
    EXPECT_EQ(r->id, c.id);
    EXPECT_EQ(r->has_id, c.has_id);
    EXPECT_EQ(r->params.values, c.params);
  }
  // A number id stays a number of its kind when echoed.
  auto r = RPCCodec::decode("{\"jsonrpc\":\"2.0\",\"id\":1.5,\"method\":\"m\"}");
  ASSERT_TRUE(r);
  auto ok = RPCCodec::success(*r, "done");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*RPCCodec::encode(*ok), "{\"id\":1.5,\"jsonrpc\":\"2.0\",\"result\":\"done\"}\n");
}

TEST(RPCCodec, EncodedBytes) {
  RPCRequest request;
  request.id = "x";
  request.has_id = true;
  struct Case {
    const char* name;
    json message;
    std::string want;
  };
  // The sorted keys come from nlohmann's default object, which keeps its members ordered: "b"
  // given before "a" is still written after it. In the wanted text \\/ is one backslash and a
  // slash. The success rows are dereferenced while the table is built, so their results must be
  // serializable.
  const Case cases[] = {
      {"success members sorted", *RPCCodec::success(request, {{"b", 1}, {"a", {{"d", true}, {"c", nullptr}}}}),
       "{\"id\":\"x\",\"jsonrpc\":\"2.0\",\"result\":{\"a\":{\"c\":null,\"d\":true},\"b\":1}}\n"},
      {"slash escaped, html kept", *RPCCodec::success(request, "a/b <&>"),
       "{\"id\":\"x\",\"jsonrpc\":\"2.0\",\"result\":\"a\\/b <&>\"}\n"},
      {"slash in a key", *RPCCodec::success(request, {{"k/v", 0.25}}),
       "{\"id\":\"x\",\"jsonrpc\":\"2.0\",\"result\":{\"k\\/v\":0.25}}\n"},
      {"parse error", RPCCodec::failure(nullptr, RPCFailure::parse_error()),
       "{\"error\":{\"code\":-32700,\"message\":\"parse_error\"},\"id\":null,\"jsonrpc\":\"2.0\"}\n"},
      {"helper code", RPCCodec::failure("a", HelperCode::helperBusy),
       "{\"error\":{\"code\":-32010,\"message\":\"helper_busy\"},\"id\":\"a\",\"jsonrpc\":\"2.0\"}\n"},
      {"notification", RPCCodec::notification("helperError", {{"code", "xcode_missing"}}),
       "{\"jsonrpc\":\"2.0\",\"method\":\"helperError\",\"params\":{\"code\":\"xcode_missing\"}}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = RPCCodec::encode(c.message);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, c.want);
  }
}

// Answers are written straight from the result; the bytes must be those of
// the envelope object.
TEST(RPCCodec, EncodedSuccessIsTheEnvelopesBytes) {
  // A braced list becomes an object only if every element is a pair led by a string, so {"hello",
  // "tap"} is an array, and "a" holds an array of "x/y" and an object.
  const json results[] = {
      "a/b", nullptr, 0.1, json::array(), json{{"z", 1}, {"a", {"x/y", {{"k", false}}}}, {"m", -7}},
      json{{"capabilities", {"hello", "tap"}}, {"pid", 42}, {"surfaceTransport", "memfd_seqpacket"}},
  };
  // Four ids against six results give 24 pairs. The id "x/1" shows that slashes are escaped
  // outside the result too.
  for (const json& id : {json("x/1"), json(3), json(1.5), json(nullptr)}) {
    RPCRequest request;
    request.id = id;
    request.has_id = true;
    for (const json& result : results) {
      SCOPED_TRACE(result.dump());
      auto direct = RPCCodec::encode_success(request, result);
      auto envelope = RPCCodec::success(request, result);
      ASSERT_TRUE(direct);
      ASSERT_TRUE(envelope);
      EXPECT_EQ(*direct, *RPCCodec::encode(*envelope));
    }
  }
}

// A result encoded once and put into each response must give the bytes of
// encoding it with the response: slashes escaped wherever they are, keys in
// order, one line feed.
TEST(RPCCodec, AResultEncodedOnceGivesTheSameResponses) {
  const json results[] = {
      "a/b", nullptr, 0.1, json::object(), json{{"z", "//"}, {"a", {"x/y", {{"k", false}}}}, {"m", -7}},
      json{{"capabilities", {"hello", "tap"}}, {"pid", 42}, {"surfaceTransport", "memfd_seqpacket"}},
  };
  for (const json& id : {json("x/1"), json(3), json(1.5), json(nullptr)}) {
    RPCRequest request;
    request.id = id;
    request.has_id = true;
    for (const json& result : results) {
      SCOPED_TRACE(id.dump() + " " + result.dump());
      // encode_result must leave slashes plain, because encode_success_encoded escapes the whole
      // line. Escaping in both would turn a/b into a\\/b, where the backslash is itself escaped
      // and the string's value changes.
      auto encoded = RPCCodec::encode_result(result);
      ASSERT_TRUE(encoded);
      auto once = RPCCodec::encode_success_encoded(request, *encoded);
      auto each = RPCCodec::encode_success(request, result);
      ASSERT_TRUE(once);
      ASSERT_TRUE(each);
      EXPECT_EQ(*once, *each);
    }
  }
  RPCRequest request;
  request.id = std::numeric_limits<double>::infinity();
  request.has_id = true;
  EXPECT_FALSE(RPCCodec::encode_result({{"v", std::nan("")}}));
  // The encoded result "1" is fine and is inserted as it stands, so the refusal can come only from
  // the infinite id.
  auto bad_id = RPCCodec::encode_success_encoded(request, "1");
  ASSERT_FALSE(bad_id);
  EXPECT_EQ(bad_id.error().message, "internal_error");
}

TEST(RPCCodec, ValuesWithoutAJSONForm) {
  RPCRequest request;
  request.id = 1;
  request.has_id = true;
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    auto r = RPCCodec::success(request, {{"list", {1, {{"deep", bad}}}}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().number, kInternalError);
    EXPECT_EQ(r.error().message, "internal_error");
    // notification builds its object without checking the values; the refusal comes from encode.
    EXPECT_FALSE(RPCCodec::encode(RPCCodec::notification("n", {{"v", bad}})));
    EXPECT_FALSE(RPCCodec::encode_success(request, {{"list", {1, {{"deep", bad}}}}}));
    // Deeper than the walk's recursion goes.
    json nested = bad;
    // json::array wraps explicitly, so each pass adds one level. In encode_success the recursion
    // stops at depth 32 and hands the remaining 68 arrays to the stack-based walk, which must
    // still find the number at the bottom.
    for (int i = 0; i < 100; ++i) nested = json::array({nested});
    EXPECT_FALSE(RPCCodec::encode_success(request, nested));
    EXPECT_FALSE(RPCCodec::success(request, nested));
  }
}

}  // namespace
}  // namespace morvalix::tessdrive::core
