/*
 * Checks the frame writers and readers against fixed text and against each other. One test
 * compares encoded bytes, one sends records through encode and the matching reader, one feeds the
 * readers text to accept or refuse, and the last changes a valid request one case at a time. The
 * cases sit in tables walked by a loop, so the later tests add the text or name of the failing
 * case to the message.
 */
#include "common/nativehost/nativehost.h"

#include <gtest/gtest.h>

#include <string>

namespace morvalix::nativehost {
namespace {

// The bytes each end compares against: a changed order or omission breaks
// the other end's reader or a recorded session.
TEST(NativeHostFrames, GoldenBytes) {
  const std::string guest = "ng_" + std::string(26, 'A');
  // The expected text fixes the order of members, the lack of spaces and what is left out: the
  // "close" request has neither project_id nor params, and each response shows only the one of
  // result and error that was set.
  const std::pair<std::string, std::string> cases[] = {
      {encode(Hello{}), R"({"type":"hello","version":1})"},
      {encode(Ready{}), R"({"type":"ready","version":1})"},
      {encode(Request{.id = "ID1", .action = "open", .guest_id = guest, .project_id = "p1", .params = "{}"}),
       R"({"type":"request","id":"ID1","action":"open","guest_id":")" + guest +
           R"(","project_id":"p1","params":{}})"},
      {encode(Request{.id = "ID2", .action = "close", .guest_id = guest}),
       R"({"type":"request","id":"ID2","action":"close","guest_id":")" + guest + R"("})"},
      {encode(Cancel{.id = "ID3"}), R"({"type":"cancel","id":"ID3"})"},
      {encode(Response{.id = "ID4", .result = R"({"native_guest":"ng_x"})"}),
       R"({"type":"response","id":"ID4","result":{"native_guest":"ng_x"}})"},
      {encode(Response{.id = "ID5", .error = Error{"browser_not_found"}}),
       R"({"type":"response","id":"ID5","error":{"code":"browser_not_found"}})"},
      {encode(Event{.guest_id = guest, .method = "Native.closed", .params = "{}"}),
       R"({"type":"event","guest_id":")" + guest + R"(","method":"Native.closed","params":{}})"},
      {encode(Event{.guest_id = "ng_a", .method = "Page.loadEventFired", .params = R"({"timestamp":1.5})"}),
       R"({"type":"event","guest_id":"ng_a","method":"Page.loadEventFired","params":{"timestamp":1.5}})"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

TEST(NativeHostFrames, EveryRecordReadsBackAsWritten) {
  // Spellings such as 2.50 would be at risk if raw values were parsed and written anew, so
  // equality shows that the text passes through untouched. An event here needs params: empty ones
  // are written as null and would come back as the text "null".
  const Outgoing out[] = {
      Hello{},
      Response{.id = "a", .result = R"({"x":[1,2.50,"<"]})"},
      Response{.id = "b", .error = Error{"cef_failed"}},
      Event{.guest_id = "ng_1", .method = "Runtime.consoleAPICalled", .params = R"({"type":"log"})"},
  };
  for (const auto& f : out) {
    // std::visit selects the encode overload for the record the variant holds.
    auto text = std::visit([](const auto& v) { return encode(v); }, f);
    auto back = read_outgoing(text);
    // Stops the test on failure, because *back below needs a value; error() is evaluated only when
    // the check fails.
    ASSERT_TRUE(back) << text << ": " << back.error().message();
    // Variants are equal only if they hold the same kind of record with equal fields, so a frame
    // read as the wrong kind fails too.
    EXPECT_EQ(*back, f) << text;
  }
  const Incoming in[] = {
      Ready{},
      Request{.id = "a", .action = "cdp", .guest_id = "ng_1", .params = R"({"method":"DOM.enable","params":{}})"},
      Request{.id = "b", .action = "open", .guest_id = "ng_1", .project_id = "p", .params = "{}"},
      Cancel{.id = "c"},
  };
  for (const auto& f : in) {
    auto text = std::visit([](const auto& v) { return encode(v); }, f);
    auto back = read_incoming(text);
    ASSERT_TRUE(back) << text << ": " << back.error().message();
    EXPECT_EQ(*back, f) << text;
  }
}

TEST(NativeHostFrames, ReadersRefuseWhatIsNotOneFrame) {
  struct Case {
    std::string text;
    bool outgoing;  // read as the server reads the desktop
    bool ok;
  };
  // 600 arrays inside each other: well-formed JSON, refused for its depth alone.
  const std::string deep = std::string(600, '[') + std::string(600, ']');
  // An unknown member and trailing white space are accepted, while trailing text or a second
  // object is not. A ready frame fails as outgoing and a hello as incoming, since each reader
  // knows the kinds of its own direction. A response may lack members, but one that is present
  // must have the right type, as the id of 7 shows.
  const Case cases[] = {
      {R"({"type":"hello","version":1,"extra":{"any":true}})", true, true},
      {R"({"type":"hello","version":1} )", true, true},
      {R"({"type":"hello","version":1}x)", true, false},
      {R"({"type":"hello","version":1}{})", true, false},
      {R"({"type":"hello","version":1,"version":1})", true, false},
      {R"({"type":"hello","version":-1})", true, false},
      {R"({"type":"hello","version":"1"})", true, false},
      {R"({"version":1})", true, false},
      {R"(["hello"])", true, false},
      {R"({"type":"ready","version":1})", true, false},
      {R"({"type":"response","id":"a","result":null})", true, true},
      {R"({"type":"response","id":7})", true, false},
      {R"({"type":"response","id":"a","error":"x"})", true, false},
      {R"({"type":"event","guest_id":"ng_1","method":"X","params":)" + deep + "}", true, false},
      {R"({"type":"ready","version":1,"later":"ignored"})", false, true},
      {R"({"type":"ready"})", false, false},
      {R"({"type":"request","id":"a","action":"cdp"})", false, false},
      {R"({"type":"request","id":"a","action":"cdp","guest_id":"ng_1"})", false, true},
      {R"({"type":"cancel"})", false, false},
      {R"({"type":"hello","version":1})", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    const bool ok = c.outgoing ? read_outgoing(c.text).has_value() : read_incoming(c.text).has_value();
    // Shortened because the deep case is over 1200 bytes long.
    EXPECT_EQ(ok, c.ok) << c.text.substr(0, 80);
  }
  auto null_result = read_outgoing(R"({"type":"response","id":"a","result":null})");
  ASSERT_TRUE(null_result);
  // A null result is still an answer: the optional holds the text "null" and is not empty.
  EXPECT_EQ(std::get<Response>(*null_result).result, "null");
  // An object without members is valid JSON, so the failure comes from the missing "type". The
  // error has its reason wrapped around it and must still match ErrFrame.
  auto bad = read_outgoing("{}");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is(ErrFrame));
}

TEST(NativeHostFrames, RequestValidity) {
  const std::string guest = "ng_" + std::string(26, 'Q');
  // Valid as it stands: a 26-byte id, a 29-byte guest_id and an action that needs no project. A
  // case that turns out invalid is so because of its own change.
  const Request ok{.id = std::string(26, 'A'), .action = "cdp", .guest_id = guest};
  struct Case {
    std::string name;
    Request r;
    bool valid;
  };
  // Works on a copy, so no case affects another.
  auto with = [&](auto f) {
    Request r = ok;
    f(r);
    return r;
  };
  // Limits are tried from both sides: an id of 128 bytes passes and 129 fails. The long guest_id
  // is 3 + 126 = 129 bytes; the bare prefix has 3, one short of the minimum of 4.
  const Case cases[] = {
      {"as sent", ok, true},
      {"id of 128", with([](Request& r) { r.id = std::string(128, '-'); }), true},
      {"id of 129", with([](Request& r) { r.id = std::string(129, 'a'); }), false},
      {"empty id", with([](Request& r) { r.id.clear(); }), false},
      {"id with a dot", with([](Request& r) { r.id = "a.b"; }), false},
      {"shortest guest", with([](Request& r) { r.guest_id = "ng_x"; }), true},
      {"bare prefix", with([](Request& r) { r.guest_id = "ng_"; }), false},
      {"other prefix", with([](Request& r) { r.guest_id = "nx_abc"; }), false},
      {"guest of 129", with([](Request& r) { r.guest_id = "ng_" + std::string(126, 'a'); }), false},
      {"action in capitals", with([](Request& r) { r.action = "CDP"; }), false},
      {"unknown action", with([](Request& r) { r.action = "navigate"; }), false},
      {"open without project", with([](Request& r) { r.action = "open"; }), false},
      {"open with project", with([](Request& r) {
         r.action = "open";
         // Spaces and a slash pass, because project_id is not held to the characters allowed in
         // ids.
         r.project_id = "any / text";
       }),
       true},
      {"open with 513 bytes", with([](Request& r) {
         r.action = "open";
         // One byte over the limit of 512. The 600 bytes in the last case pass because the action
         // there is still "cdp".
         r.project_id = std::string(513, 'p');
       }),
       false},
      {"project ignored elsewhere", with([](Request& r) { r.project_id = std::string(600, 'p'); }), true},
  };
  for (const auto& c : cases) EXPECT_EQ(c.r.valid(), c.valid) << c.name;
}

}  // namespace
}  // namespace morvalix::nativehost
