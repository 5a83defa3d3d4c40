/*
 * Tests the browser adapters without a real browser: envelopes, actors and file roots are compared
 * as plain values, the saver runs on fake upload and mark functions, and the control route is
 * called directly with a recording writer. Most tests walk a table whose row name is printed on
 * failure. The saver test is the exception, as its three saves share the fakes and their recorded
 * calls, so their order matters.
 */
#include "server/cmd/server/browser_adapters.h"

#include <gtest/gtest.h>

#include "tests/support/recording_writer.h"

namespace morvalix::server {
namespace {

namespace model = browser::model;

TEST(BrowserEnvelope, IdsOnlyFromActionsAndNoRunForEphemeralOnes) {
  const auto at = timefmt::Time(std::chrono::seconds(1'700'000'000));
  model::Action a{.tab_id = "tab_1", .project_id = "p1", .run_id = "r1", .thread_id = "t1", .action = "click"};
  struct Case {
    std::string name;
    browser::Payload payload;
    bool ephemeral;
    std::string project, run, thread;
  } cases[] = {
      {"action", {R"({"x":1})", &a}, false, "p1", "r1", "t1"},
      {"ephemeral action", {R"({"x":1})", &a}, true, "p1", "", ""},
      {"tab list", {R"({"project_id":"p1","tabs":[]})", nullptr}, false, "", "", ""},
  };
  for (auto& c : cases) {
    // The rows point at the one shared action, so its flag has to be set for each row before the
    // envelope is built.
    a.ephemeral = c.ephemeral;
    auto e = browserEnvelope(browser::kActionDone, c.payload, "ID1", at);
    EXPECT_EQ(e.event_id, "browser:ID1") << c.name;
    // Written out rather than compared with kActionDone, so a change to the text of the event type
    // shows up here.
    EXPECT_EQ(e.type, "browser.action") << c.name;
    EXPECT_EQ(e.schema_version, 1u);
    // browserEnvelope does not number events; seq must keep its default.
    EXPECT_EQ(e.seq, 0u);
    EXPECT_EQ(e.payload, c.payload.json) << c.name;
    EXPECT_EQ(e.occurred_at, contract::server_time(at));
    EXPECT_EQ(e.project_id, c.project) << c.name;
    EXPECT_EQ(e.run_id, c.run) << c.name;
    EXPECT_EQ(e.thread_id, c.thread) << c.name;
  }
}

TEST(BrowserSaverTest, UploadsToTheOwnerThreadAndKeepsTheReferenceWhenMarkingFails) {
  model::Actor actor{.ProjectID = "p1", .RunID = "r1", .Owner = {.kind = "lane", .thread_id = "t1"}};
  std::vector<attachments::Upload> uploads;
  std::vector<std::pair<std::vector<std::string>, std::string>> marks;
  bool mark_fails = false, upload_fails = false;
  // The fakes capture the two flags by reference, so flipping one changes how the next save
  // behaves without building a new saver. A failed upload is not recorded, but a failed mark is.
  BrowserSaver save{
      [&](const Context&, const attachments::Upload& u) -> Result<attachments::AttachmentRef> {
        if (upload_fails) return fail(Error("disk full"));
        uploads.push_back(u);
        return attachments::AttachmentRef{"a1", u.name, u.mime, static_cast<std::int64_t>(u.data.size()), "image"};
      },
      [&](const Context&, const std::vector<std::string>& ids, const std::string& run) -> Result<void> {
        marks.emplace_back(ids, run);
        if (mark_fails) return fail(Error("attachment not found"));
        return {};
      }};

  auto ok = save(Context(), actor, "JPEG");
  ASSERT_TRUE(ok.ref);
  EXPECT_FALSE(ok.err);
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].thread_id, "t1");
  EXPECT_EQ(uploads[0].name, "browser-screenshot.jpg");
  EXPECT_EQ(uploads[0].mime, "image/jpeg");
  EXPECT_EQ(uploads[0].data, "JPEG");
  ASSERT_EQ(marks.size(), 1u);
  EXPECT_EQ(marks[0].first, std::vector<std::string>{"a1"});
  EXPECT_EQ(marks[0].second, "r1");

  mark_fails = true;
  auto half = save(Context(), actor, "JPEG");
  ASSERT_TRUE(half.ref);
  EXPECT_EQ(half.ref->id, "a1");
  ASSERT_TRUE(half.err);
  // The saver wraps the error with its own prefix, so the cause is looked for inside the message.
  EXPECT_NE(half.err->message().find("attachment not found"), std::string::npos);

  upload_fails = true;
  auto none = save(Context(), actor, "JPEG");
  EXPECT_FALSE(none.ref);
  ASSERT_TRUE(none.err);
  // The two marks come from the first two saves; a third would mean that marking ran after a
  // failed upload.
  EXPECT_EQ(marks.size(), 2u);
}

TEST(BrowserActor, TerminalsAndFlowUsersAreEphemeralPlanRunsActForTheirLane) {
  struct Case {
    std::string name;
    runs::Scope scope;
    model::Actor want;
  };
  runs::Scope chat;
  chat.ProjectID = "p1";
  chat.RunID = "r1";
  chat.ThreadID = "t1";
  runs::Scope lane = chat;
  lane.PlanID = "plan1";
  lane.TaskID = "T1";
  lane.WorkerID = "w2";
  // Copied from the lane scope on purpose: the plan, task and worker ids are still set, yet the
  // expected owner has kind "terminal" and none of them, so Terminal must win over the plan.
  runs::Scope terminal = lane;
  terminal.Terminal = true;
  // Differs from the chat scope by its role alone, and the expected actor differs by Ephemeral
  // alone.
  runs::Scope flow = chat;
  flow.Role = "flow_user";
  const Case cases[] = {
      {"chat", chat, {false, "p1", "r1", {.kind = "thread", .thread_id = "t1"}}},
      {"plan run", lane,
       {false, "p1", "r1", {.kind = "lane", .thread_id = "t1", .plan_id = "plan1", .task_id = "T1", .worker_id = "w2"}}},
      {"terminal", terminal,
       {true, "p1", "r1", {.kind = "terminal", .thread_id = "t1", .run_id = "r1", .label = "terminal"}}},
      {"flow user", flow, {true, "p1", "r1", {.kind = "thread", .thread_id = "t1"}}},
  };
  for (const auto& c : cases) {
    const auto got = browserActor(c.scope);
    EXPECT_EQ(got.Ephemeral, c.want.Ephemeral) << c.name;
    EXPECT_EQ(got.ProjectID, c.want.ProjectID) << c.name;
    EXPECT_EQ(got.RunID, c.want.RunID) << c.name;
    EXPECT_EQ(got.Owner, c.want.Owner) << c.name;
  }
}

}  // namespace
// The shared /tmp is no root: only the instance's own temporary folder, the
// worktrees and the tool cache.
TEST(BrowserFileRoots, TheInstancesOwnTemporaryFolderNeverTheSharedOne) {
  EXPECT_EQ(browserFileRoots("/data/tmp", "/data/worktrees", "/data"),
            (std::vector<std::string>{"/data/tmp", "/data/worktrees", "/data/tool-cache"}));
}

// A worktrees folder that is, or holds, the data folder or the connection
// file would open the server's own files to a page: it is no root.
TEST(BrowserFileRoots, NeverTheDataFolderOrWhatHoldsIt) {
  // What remains when the worktrees root is refused. Both folders lie inside /data, which is
  // allowed; only a root at or above a protected path is dropped.
  const std::vector<std::string> rest{"/data/tmp", "/data/tool-cache"};
  EXPECT_EQ(browserFileRoots("/data/tmp", "/data", "/data"), rest);
  EXPECT_EQ(browserFileRoots("/data/tmp", "/", "/data"), rest);
  // The dots and the trailing slash normalise away, so this is /data again under another spelling.
  EXPECT_EQ(browserFileRoots("/data/tmp", "/data/../data/", "/data"), rest);
  // Here the data folder is not involved: the root is dropped because the private connection file
  // lies two levels below it.
  EXPECT_EQ(browserFileRoots("/data/tmp", "/home/u", "/data", {"/home/u/.config/connection.json"}), rest);
  // Paths are compared by component, not by text: /data2 starts with the letters of /data but does
  // not hold it, so it stays.
  EXPECT_EQ(browserFileRoots("/data/tmp", "/data2", "/data"),
            (std::vector<std::string>{"/data/tmp", "/data2", "/data/tool-cache"}));
}

namespace {

TEST(BrowserControlRoute, AsksForOneKnownActionOfAKnownTab) {
  // The service starts with no tabs, so a well-formed body gets as far as the lookup and ends in
  // 404. The 400 rows are refused before that.
  auto tabs = browser::Service::New({});
  auto route = browserControl(tabs);
  struct Case {
    std::string name, body;
    int status;
    std::string code;
  } cases[] = {
      {"unknown tab", R"({"action":"take"})", 404, "browser_not_found"},
      {"unknown tab, any action", R"({"action":"hand_back"})", 404, "browser_not_found"},
      {"not JSON", "take", 400, "invalid_request"},
      {"not an object", R"(["take"])", 400, "invalid_request"},
      {"no action", "{}", 400, "invalid_request"},
      {"action not a string", R"({"action":1})", 400, "invalid_request"},
      {"another member", R"({"action":"take","tab":"x"})", 400, "invalid_request"},
  };
  for (const auto& c : cases) {
    testing::RecordingWriter w;
    auto r = testing::make_request("POST", "/v1/browser/tabs/tab_1/control", c.body);
    // The handler is called without a router, so the id that would come from the path is set by
    // hand.
    r.path_values["id"] = "tab_1";
    route(w, r);
    EXPECT_EQ(w.status, c.status) << c.name << ": " << w.body;
    // The added quotes make the code match as a whole JSON string, not as part of a longer one.
    EXPECT_NE(w.body.find("\"" + c.code + "\""), std::string::npos) << c.name << ": " << w.body;
  }
}

}  // namespace
}  // namespace morvalix::server
