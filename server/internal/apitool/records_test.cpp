/*
 * Pins the exact JSON text of the records and the way from an error to its code and status. The
 * JSON tests fill a record, compare the whole string, then set more fields and compare again, so
 * they catch a change in member order as well as in what is left out. The error tests go through
 * make_error, as_error and Status in that order, as a caller would.
 */
#include "server/internal/apitool/apitool.h"

#include <gtest/gtest.h>

namespace morvalix::apitool {
namespace {

TEST(ApitoolRecords, RequestPutsSummaryMembersAtTopLevelAndOmitsEmpty) {
  Request r;
  r.id = "a.http#0";
  r.file = "a.http";
  r.title = "GET /x";
  r.method = "GET";
  r.url = "http://h/x";
  r.line = 1;
  r.end = 3;
  // The zero "index" and "expects" and the empty lists are written all the same; only "name" and
  // "last" are missing.
  EXPECT_EQ(to_json(r),
            R"({"id":"a.http#0","file":"a.http","index":0,"title":"GET /x","method":"GET","url":"http://h/x",)"
            R"("line":1,"end":3,"expects":0,"headers":[],"body":"","expectLines":[],"vars":[]})");
  // Once set, the name appears between title and method, and "last" follows "expects", ahead of
  // the request's own members.
  r.name = "login";
  r.last = Last{"pass", 200, 12, "dev", "2026-01-02T03:04:05Z"};
  r.headers = {{"Accept", "a<b"}};
  EXPECT_EQ(to_json(r),
            R"({"id":"a.http#0","file":"a.http","index":0,"title":"GET /x","name":"login","method":"GET",)"
            R"("url":"http://h/x","line":1,"end":3,"expects":0,)"
            R"("last":{"state":"pass","status":200,"ms":12,"env":"dev","at":"2026-01-02T03:04:05Z"},)"
            R"("headers":[{"name":"Accept","value":"a\u003cb"}],"body":"","expectLines":[],"vars":[]})");
}

TEST(ApitoolRecords, OmitRulesOfInputResultAndOthers) {
  Input in;
  in.method = "POST";
  in.url = "u";
  EXPECT_EQ(to_json(in), R"({"method":"POST","url":"u","headers":[],"body":"","expectLines":[]})");
  // The optional members come after expectLines, so setting them leaves the start of the text
  // unchanged.
  in.title = "t";
  in.line = 4;
  in.end = 9;
  EXPECT_EQ(to_json(in), R"({"method":"POST","url":"u","headers":[],"body":"","expectLines":[],"title":"t","line":4,"end":9})");

  // With nothing but an id and a state, status, ms and size are dropped as zero, while env,
  // method, url and body stay as empty strings and bodyTruncated as false.
  Result res;
  res.id = "a.http#1";
  res.state = "none";
  EXPECT_EQ(to_json(res),
            R"({"id":"a.http#1","env":"","state":"none","method":"","url":"","headers":[],"body":"",)"
            R"("bodyTruncated":false,"expects":[]})");
  res.code = "api_timeout";
  res.status = 504;
  res.status_text = "Gateway Timeout";
  res.content_type = "text/plain";
  res.expects = {{"status == 200", false, "200", "504"}};
  EXPECT_EQ(to_json(res),
            R"({"id":"a.http#1","env":"","state":"none","code":"api_timeout","method":"","url":"","status":504,)"
            R"("statusText":"Gateway Timeout","headers":[],"body":"","bodyTruncated":false,"contentType":"text/plain",)"
            R"("expects":[{"expr":"status == 200","pass":false,"expected":"200","got":"504"}]})");

  EXPECT_EQ(to_json(List{}), R"({"files":[],"envs":[],"failures":[]})");
  EXPECT_EQ(to_json(Env{"dev", "", false}), R"({"name":"dev","remote":false})");
  EXPECT_EQ(to_json(Env{"prod", "https://x", true}), R"({"name":"prod","baseUrl":"https://x","remote":true})");
  EXPECT_EQ(to_json(Create{}), "{}");
  EXPECT_EQ(to_json(Initiator{"thread", "t1"}), R"({"kind":"thread","thread_id":"t1"})");
  EXPECT_EQ(to_json(Initiator{"user", ""}), R"({"kind":"user"})");
  // The flag is set on purpose, to show that it does not reach the JSON.
  RunInput run;
  run.allow_write = true;
  EXPECT_EQ(to_json(run), R"({"id":""})");
  EXPECT_EQ(to_json(Batch{}), R"({"env":"","results":[],"passed":0,"failed":0,"skipped":0,"errors":0,"ms":0})");
}

// The id is preferred, and the root serves as key only when the id is empty.
TEST(ApitoolRecords, ProjectKeyFallsBackToRoot) {
  EXPECT_EQ((Project{"p1", "/r", ""}).key(), "p1");
  EXPECT_EQ((Project{"", "/r", ""}).key(), "/r");
}

TEST(ApitoolErrors, TextIsCodeAndStatusComesFromTableUnlessCarried) {
  // 409 differs from the table's 404 for this code, so the check below proves that the carried
  // status is used. The one after it passes no status and gets 404.
  morvalix::Error stale = make_error(ErrRequestNotFound, "", 409);
  EXPECT_EQ(stale.message(), "api_request_not_found");
  EXPECT_EQ(Status(as_error(stale)), 409);
  EXPECT_EQ(Status(as_error(make_error(ErrRequestNotFound))), 404);
  // Wrapped sentinels keep their code; foreign errors are internal.
  EXPECT_EQ(as_error(morvalix::Error(ErrCurlInvalid).wrap("import")).code, "api_curl_invalid");
  // A plain message matches no sentinel, which takes as_error to its last fallback.
  EXPECT_EQ(as_error(morvalix::Error("disk on fire")).code, "api_internal");

  struct Case {
    std::string_view code;
    int status;
  };
  for (const Case& c : {Case{"api_file_not_found", 404}, Case{"api_parse_failed", 409}, Case{"api_write_remote", 403},
                        Case{"api_unreachable", 502}, Case{"api_timeout", 504}, Case{"api_curl_invalid", 400},
                        Case{"api_save_failed", 500}, Case{"invalid_request", 400}, Case{"action_denied", 500},
                        Case{"api_run_not_found", 404}}) {
    // The code is streamed because all cases share this line, and a failure would otherwise not
    // say which one broke.
    EXPECT_EQ(Status(c.code), c.status) << c.code;
  }
  Error e;
  e.code = "api_var_missing";
  e.detail = "token";
  EXPECT_EQ(to_json(e), R"({"code":"api_var_missing","detail":"token"})");
}

}  // namespace
}  // namespace morvalix::apitool
