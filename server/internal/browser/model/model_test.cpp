/*
 * Pins the JSON text of the browser records, and the message, code and detail of a field error.
 * Where a whole string is compared, adding, dropping or moving a member in write_json makes the
 * test fail. The second half of the Tab test checks only the pieces that its changes affect.
 */
#include "server/internal/browser/model/model.h"

#include <gtest/gtest.h>

namespace morvalix::browser::model {
namespace {

TEST(BrowserModel, TabEncodingOmitsEmptyOwnerMembersAndNativeFields) {
  Tab t;
  t.id = "tab_1";
  t.project_id = "p1";
  // The plan, task, worker and label stay empty and so must be missing from the owner object.
  t.owner = Owner{.kind = "thread", .thread_id = "t1", .run_id = "r1"};
  t.url = "http://a.test/<x>";
  t.title = "A";
  t.driver = Driver{.kind = "agent", .run_id = "r1"};
  t.context = "profile";
  t.created_at = timefmt::Time(std::chrono::seconds(1'700'000'000));
  EXPECT_EQ(encode(t),
            R"({"id":"tab_1","project_id":"p1","owner":{"kind":"thread","thread_id":"t1","run_id":"r1"},)"
            R"("url":"http://a.test/\u003cx\u003e","title":"A","loading":false,)"
            R"("driver":{"kind":"agent","run_id":"r1","paused":false},"context":"profile","shared_with":[],)"
            R"("created_at":"2023-11-14T22:13:20Z","crashed":false})");

  t.native_guest = "ng_1";
  t.test_status = "passed";
  // The run is filled in on purpose: with the kind "user" it must not reach the output.
  t.driver = Driver{.kind = "user", .run_id = "ignored"};
  t.shared_with = {"t2"};
  t.crashed = true;
  const auto s = encode(t);
  EXPECT_TRUE(s.starts_with(R"({"native_guest":"ng_1","test_status":"passed","id":"tab_1")")) << s;
  EXPECT_NE(s.find(R"("driver":{"kind":"user"},)"), std::string::npos) << s;
  EXPECT_NE(s.find(R"("shared_with":["t2"])"), std::string::npos) << s;
  EXPECT_NE(s.find(R"("crashed":true})"), std::string::npos) << s;
}

TEST(BrowserModel, OwnerKeepsItsKindAndLeavesOutEmptyMembers) {
  EXPECT_EQ(encode(Owner{.kind = "thread"}), R"({"kind":"thread"})");
  // The values follow the order of the fields: kind, thread, plan, task, worker, run, label.
  EXPECT_EQ(encode(Owner{"lane", "t1", "pl1", "task1", "w1", "", ""}),
            R"({"kind":"lane","thread_id":"t1","plan_id":"pl1","task_id":"task1","worker_id":"w1"})");
  EXPECT_EQ(encode(Owner{"terminal", "t1", "", "", "", "r1", "terminal"}),
            R"({"kind":"terminal","thread_id":"t1","run_id":"r1","label":"terminal"})");
}

TEST(BrowserModel, ActionAndIntentEncoding) {
  Action a{.tab_id = "tab_1", .project_id = "p1", .action = "open", .url = "about:blank"};
  // The extra 500 ms must appear as ".5" without trailing zeros, while the whole second in the Tab
  // test has no fraction at all.
  a.at = timefmt::Time(std::chrono::milliseconds(1'700'000'000'500));
  EXPECT_EQ(encode(a), R"({"tab_id":"tab_1","project_id":"p1","action":"open","url":"about:blank",)"
                       R"("at":"2023-11-14T22:13:20.5Z"})");
  a.run_id = "r1";
  a.thread_id = "t1";
  a.ephemeral = true;
  a.error = "browser_crashed";
  EXPECT_EQ(encode(a), R"({"tab_id":"tab_1","project_id":"p1","run_id":"r1","thread_id":"t1","ephemeral":true,)"
                       R"("action":"open","url":"about:blank","error":"browser_crashed","at":"2023-11-14T22:13:20.5Z"})");
  // The download flag is not set here and must still be written as false.
  EXPECT_EQ(encode(Intent{.current_url = "http://a/", .form_submit = true, .url = "http://b/"}),
            R"({"current_url":"http://a/","form_submit":true,"download":false,"url":"http://b/"})");
}

TEST(BrowserModel, FieldErrorTextAndCode) {
  // The wrap puts "type: " in front of the message; the code and the detail have to survive it.
  const Error e = FieldError("password_field").wrap("type");
  EXPECT_EQ(e.message(), "type: browser_blocked_field: password_field");
  EXPECT_TRUE(e.is(ErrBlockedField));
  ASSERT_NE(e.detail<BlockedField>(), nullptr);
  EXPECT_EQ(e.detail<BlockedField>()->reason, "password_field");
}

}  // namespace
}  // namespace morvalix::browser::model
