/*
 * Checks that the staff routes hand the service the right arguments and turn its answers into the
 * right status, headers and body. A test builds a Fixture, which registers the routes over a
 * FakeService, then sends a request through the mux and reads the outcome from a RecordingWriter.
 * The fake notes the arguments it was called with, so a test can tell a request refused while
 * decoding from one refused by the service, even when both answer 400. The reply tests at the end
 * skip the mux and call fail, done and result directly. Tests share no state, but an error set on
 * the fake lasts until that test changes it.
 */
#include "server/internal/httpapi/staffapi/staffapi.h"

#include <gtest/gtest.h>

#include <optional>

#include "common/fs/fs.h"

#include "server/internal/httpapi/staffapi/reply.h"
#include "server/internal/runs/errors.h"
#include "server/internal/staff/errors.h"
#include "server/internal/staff/integration/integration.h"
#include "server/internal/staff/integration/telegram/telegram.h"
#include "server/internal/store/staffstore/store.h"
#include "tests/support/process.h"
#include "tests/support/recording_writer.h"

namespace morvalix::httpapi::staffapi {
namespace {

using morvalix::testing::make_request;
using morvalix::testing::RecordingWriter;

// Answers every call but the preview with errNotHere, so a route that
// reaches the wrong operation shows up as a 500.
constexpr Sentinel errNotHere{"not this operation"};

// Overrides that record their arguments do so before they look at error, so a refused call still
// adds an entry. CheckIntegration, Disconnect and the inbox and notice calls ignore error and
// always succeed.
class FakeService final : public Service {
 public:
  Result<std::vector<staff::AgentView>> Agents(const Context&, const std::string&) override { return fail(errNotHere); }
  Result<sst::Agent> Create(const Context&, const std::string&, staff::AgentInput) override { return fail(errNotHere); }
  Result<sst::Agent> Update(const Context&, const std::string&, staff::AgentInput) override { return fail(errNotHere); }
  Result<void> SetEnabled(const Context&, const std::string&, bool) override { return fail(errNotHere); }
  Result<void> Delete(const Context&, const std::string&) override { return fail(errNotHere); }
  Result<void> SetProject(const Context&, const std::string&, const std::string&) override {
    return fail(errNotHere);
  }
  Result<std::vector<staff::IntegrationView>> Integrations(const Context&) override { return fail(errNotHere); }

  Result<std::string> ChatThread(const Context&, const std::string& agent_id) override {
    threads.push_back(agent_id);
    // The id is derived from the agent, so agent "a1" gives "th-a1" and a reply built from the
    // wrong agent would show.
    return "th-" + agent_id;
  }
  Result<staff::ChatTurn> Chat(const Context&, const std::string& agent_id,
                               const staff::message::Message& m) override {
    chats.push_back({agent_id, m});
    if (error) return fail(*error);
    return staff::ChatTurn{.ThreadID = "th-" + agent_id, .RunID = "run-1"};
  }
  Result<sst::Routine> AddFromCard(const Context&, const std::string& agent_id, const std::string& call_id,
                                   staff::RoutineInput in) override {
    // Of the definition just the name is kept, which is enough to show that the body was decoded
    // and passed on.
    cards.push_back({agent_id, call_id, in.Name});
    if (error) return fail(*error);
    return sst::Routine{.ID = "r-" + call_id, .AgentID = agent_id, .Name = in.Name};
  }
  Result<staff::integration::Status> Connect(const Context&, const std::string& id,
                                             const std::map<std::string, std::string>& fields) override {
    accounts.push_back({id, fields});
    if (error) return fail(*error);
    // Connected is left at its default, which the connect test expects to see written as false
    // beside the account and the next step.
    return staff::integration::Status{.Account = "@standin_bot", .Next = "/start 123456"};
  }
  Result<staff::integration::Status> CheckIntegration(const Context&, const std::string& id) override {
    // An empty field map keeps checks and disconnects in the same list as connects, so one
    // comparison covers the order of all three.
    accounts.push_back({id, {}});
    return staff::integration::Status{.Connected = true};
  }
  Result<void> Disconnect(const Context&, const std::string& id) override {
    accounts.push_back({id, {}});
    return {};
  }
  std::vector<std::pair<std::string, std::map<std::string, std::string>>> accounts;
  std::vector<std::string> threads;
  std::vector<std::pair<std::string, staff::message::Message>> chats;
  std::vector<std::vector<std::string>> cards;

  Result<sst::Routine> CreateRoutine(const Context&, const std::string&, staff::RoutineInput) override {
    return fail(errNotHere);
  }
  Result<sst::Routine> UpdateRoutine(const Context&, const std::string&, staff::RoutineInput) override {
    return fail(errNotHere);
  }
  Result<void> SetRoutineEnabled(const Context&, const std::string&, bool) override { return fail(errNotHere); }
  Result<void> DeleteRoutine(const Context&, const std::string&) override { return fail(errNotHere); }
  Result<sst::Run> RunNow(const Context&, const std::string&) override { return fail(errNotHere); }
  Result<sst::Run> RunRoutine(const Context&, const std::string&) override { return fail(errNotHere); }
  Result<void> StopRun(const Context&, const std::string&) override { return fail(errNotHere); }
  Result<std::string> Report(const Context&, const std::string&) override { return fail(errNotHere); }
  Result<bool> KeepsRunning(const Context&) override { return fail(errNotHere); }
  Result<bool> Paused(const Context&) override { return fail(errNotHere); }
  Result<void> SetPaused(const Context&, bool paused) override {
    paused_set.push_back(paused);
    return {};
  }
  std::vector<bool> paused_set;

  Result<std::vector<sst::InboxRun>> Inbox(const Context&, const std::string& project_id,
                                           std::int64_t limit) override {
    // The limit is kept as it arrives, without clamping, so the test sees exactly what the route
    // made of the query text.
    inbox.push_back({project_id, limit});
    return std::vector<sst::InboxRun>{};
  }
  Result<void> Seen(const Context&, const std::vector<std::string>& ids) override {
    seen.push_back(ids);
    return {};
  }
  std::vector<std::pair<std::string, std::int64_t>> inbox;
  std::vector<std::vector<std::string>> seen;

  Result<std::vector<sst::Notice>> Notices(const Context&, const std::string& project_id,
                                           std::int64_t limit) override {
    notice_lists.push_back({project_id, limit});
    // Empty unless a test fills it, which makes the default answer a successful empty list.
    return notices;
  }
  Result<void> SeeNotices(const Context&, const std::vector<std::string>& ids) override {
    notices_seen.push_back(ids);
    return {};
  }
  Result<staff::folder::Folder> Files(const Context&, const std::string& agent_id) override {
    // "a1" is the one agent with a folder here; other ids take the not-found path.
    if (agent_id != "a1") return fail(sst::ErrNotFound);
    // The half second in Modified shows that the listing keeps fractions, while File below uses a
    // whole second to show that none is added.
    return staff::folder::Folder{
        .Path = "/data/staff/a1",
        .Files = {{.Name = "sub/data.xlsx", .Size = 12, .Modified = *timefmt::parse_rfc3339("2026-03-25T12:00:00.5Z"),
                   .Kind = "sheet"}}};
  }
  Result<staff::folder::Content> File(const Context&, const std::string& agent_id, const std::string& name) override {
    if (agent_id != "a1" || name != "sub/data.xlsx") return fail(sst::ErrNotFound);
    // Total is deliberately larger than the two rows given, so the reply has to carry the
    // service's number and not a count of the rows.
    return staff::folder::Content{
        .File = {.Name = name, .Size = 12, .Modified = *timefmt::parse_rfc3339("2026-03-25T12:00:00Z"), .Kind = "sheet"},
        .Sheets = {{.Name = "Sheet1", .Rows = {{"kw", "vol"}, {"shoes", "120"}}, .Total = 900}}};
  }
  // Images come from this folder, as the real service opens them.
  Result<staff::folder::Image> Image(const Context&, const std::string& agent_id, const std::string& name) override {
    if (agent_id != "a1") return fail(sst::ErrNotFound);
    auto img = staff::folder::OpenImage(image_dir, name);
    // The folder's own not-found error is translated to the store's, which is the one the routes
    // answer with 404 staff_not_found. Other errors pass through unchanged.
    if (!img && img.error().is(staff::folder::ErrNotFound)) return fail(sst::ErrNotFound);
    return img;
  }
  // Set this before requesting an image of agent "a1", and keep the folder in place until the last
  // such request is done.
  std::string image_dir;
  std::vector<std::pair<std::string, std::int64_t>> notice_lists;
  std::vector<sst::Notice> notices;
  std::vector<std::vector<std::string>> notices_seen;

  Result<std::vector<timefmt::Time>> PreviewSchedule(const std::string& routine_id, int count,
                                                     const staff::schedule::Schedule& s) override {
    calls.push_back({routine_id, count, s});
    if (error) return fail(*error);
    return times;
  }
  // Holds its own copy of the schedule, because the reference the service receives need not
  // outlive the request.
  struct Call {
    std::string id;
    int count;
    staff::schedule::Schedule schedule;
  };
  std::vector<Call> calls;
  std::vector<timefmt::Time> times;
  // Empty means the canned answers are used. Once set, it refuses each later call to the overrides
  // that read it, until it is replaced or cleared.
  std::optional<Error> error;
};

timefmt::Time at(std::string_view text) {
  auto t = timefmt::parse_rfc3339(text);
  // EXPECT and not ASSERT, because the ASSERT macros return without a value and so can't be used
  // in a function that returns one. A bad text is reported here and the test goes on with a
  // default time.
  EXPECT_TRUE(t) << text;
  return t ? *t : timefmt::Time{};
}

// Keeps its own pointer to the service it gives to Routes, so a test can change answers and read
// recordings after the routes are registered. The members are built before the constructor body
// runs, so the mux is ready when Routes fills it.
struct Fixture {
  Fixture() : service(std::make_shared<FakeService>()) { Routes(mux, service); }
  RecordingWriter post(std::string body) {
    RecordingWriter w;
    auto r = make_request("POST", "/v1/staff/schedule/preview", std::move(body));
    mux.serve(w, r);
    return w;
  }
  std::shared_ptr<FakeService> service;
  http::Mux mux;
};

TEST(StaffPreviewRoute, PassesTheRoutineElseTheAgentIdAndAsksForFour) {
  Fixture f;
  // One time is on a whole second and one has a fraction, so both ways of writing a time are
  // checked.
  f.service->times = {at("2026-03-26T08:00:00Z"), at("2026-03-27T08:01:01.5Z")};
  struct Case {
    std::string body;
    std::string id;
  };
  // The id passed on is the routine's when it has text, else the agent's. An empty routine_id
  // falls back to "a1"; a null one with no agent_id gives an empty id and is not an error. The
  // unknown key "other" is ignored.
  const Case cases[] = {
      {R"({"schedule":{"kind":"daily","at":"09:00","tz":"Europe/Berlin"},"routine_id":"r1","agent_id":"a1"})", "r1"},
      {R"({"schedule":{"kind":"daily","at":"09:00","tz":"Europe/Berlin"},"routine_id":"","agent_id":"a1"})", "a1"},
      {R"({"schedule":{"kind":"daily","at":"09:00","tz":"Europe/Berlin"},"routine_id":null,"other":[1]})", ""},
  };
  for (const auto& c : cases) {
    // Cleared for each case so that the size check and calls[0] refer to this request alone.
    f.service->calls.clear();
    auto w = f.post(c.body);
    EXPECT_EQ(w.status, 200) << c.body;
    EXPECT_EQ(w.body, "{\"next\":[\"2026-03-26T08:00:00Z\",\"2026-03-27T08:01:01.5Z\"]}\n") << c.body;
    ASSERT_EQ(f.service->calls.size(), 1u) << c.body;
    EXPECT_EQ(f.service->calls[0].id, c.id) << c.body;
    EXPECT_EQ(f.service->calls[0].count, 4);
    EXPECT_EQ(f.service->calls[0].schedule.Kind, "daily");
    EXPECT_EQ(f.service->calls[0].schedule.At, "09:00");
    EXPECT_EQ(f.service->calls[0].schedule.TZ, "Europe/Berlin");
  }

  // With no run times the reply must still hold an array, not null.
  f.service->times.clear();
  auto empty = f.post(R"({"schedule":{"kind":"manual"}})");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "{\"next\":[]}\n");
}

TEST(StaffRunRoutes, InboxLimitsAreWholeNumbersElseZeroAndSeenTakesTheIds) {
  Fixture f;
  struct Case {
    std::string target;
    std::string project;
    std::int64_t limit;
  };
  // The whole limit text must be a number: "7x" gives 0, not 7. A negative number does parse and
  // is passed on as -5, so the range is left to the service.
  const Case cases[] = {
      {"/v1/staff/runs", "", 0},
      {"/v1/staff/runs?project_id=p1&limit=500", "p1", 500},
      {"/v1/staff/runs?limit=abc", "", 0},
      {"/v1/staff/runs?limit=-5", "", -5},
      {"/v1/staff/runs?limit=7x", "", 0},
  };
  for (const auto& c : cases) {
    f.service->inbox.clear();
    RecordingWriter w;
    auto r = make_request("GET", c.target, "");
    f.mux.serve(w, r);
    EXPECT_EQ(w.status, 200) << c.target;
    EXPECT_EQ(w.body, "[]\n") << c.target;
    ASSERT_EQ(f.service->inbox.size(), 1u) << c.target;
    EXPECT_EQ(f.service->inbox[0], (std::pair{c.project, c.limit})) << c.target;
  }

  RecordingWriter seen;
  auto r = make_request("POST", "/v1/staff/runs/seen", R"({"ids":["x1","x2"]})");
  f.mux.serve(seen, r);
  EXPECT_EQ(seen.status, 204);
  EXPECT_EQ(f.service->seen, (std::vector<std::vector<std::string>>{{"x1", "x2"}}));
  RecordingWriter bad;
  // A single text in place of the list is refused while decoding, so the count of recorded calls
  // stays at one.
  auto b = make_request("POST", "/v1/staff/runs/seen", R"({"ids":"x1"})");
  f.mux.serve(bad, b);
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(f.service->seen.size(), 1u);

  // A pause switch without its key means false.
  for (const std::string body : {R"({"paused":true})", "{}", R"({"paused":null})"}) {
    RecordingWriter w;
    auto p = make_request("PUT", "/v1/staff/paused", body);
    f.mux.serve(w, p);
    EXPECT_EQ(w.status, 204) << body;
  }
  // All three bodies reach the service, in order: true as given, then false for the missing key
  // and false for null.
  EXPECT_EQ(f.service->paused_set, (std::vector<bool>{true, false, false}));
}

// For requests that need no headers of their own; the range and conditional requests build theirs
// by hand to set one first.
RecordingWriter serve(Fixture& f, std::string method, std::string target, std::string body = "") {
  RecordingWriter w;
  auto r = make_request(std::move(method), std::move(target), std::move(body));
  f.mux.serve(w, r);
  return w;
}

TEST(StaffNoticeRoutes, ListsPassTheProjectAndLimitAndSeenTakesTheIds) {
  Fixture f;
  struct Case {
    std::string target;
    std::string project;
    std::int64_t limit;
  };
  // Limits are read as for the inbox: 1000 and -5 pass through unchanged, and "ten" becomes 0.
  const Case cases[] = {
      {"/v1/staff/notices", "", 0},
      {"/v1/staff/notices?project_id=p1&limit=1000", "p1", 1000},
      {"/v1/staff/notices?limit=-5", "", -5},
      {"/v1/staff/notices?limit=ten", "", 0},
  };
  for (const auto& c : cases) {
    f.service->notice_lists.clear();
    auto w = serve(f, "GET", c.target);
    EXPECT_EQ(w.status, 200) << c.target;
    EXPECT_EQ(w.body, "[]\n") << c.target;
    ASSERT_EQ(f.service->notice_lists.size(), 1u) << c.target;
    EXPECT_EQ(f.service->notice_lists[0], (std::pair{c.project, c.limit})) << c.target;
  }

  // The run id and the seen time are left unset, and the checks below expect them as null and not
  // as missing text.
  f.service->notices = {sst::Notice{.ID = "n1", .AgentID = "a1", .Title = "Prices", .Body = "up 3%",
                                    .CreatedAt = at("2026-03-25T12:00:00Z"), .AgentName = "Scout",
                                    .ProjectID = "p1"}};
  auto one = serve(f, "GET", "/v1/staff/notices");
  EXPECT_EQ(one.status, 200);
  // Parsed and compared by key, so the order of the fields and those not named here are left open.
  auto body = json::Ordered::parse(one.body);
  ASSERT_EQ(body.size(), 1u);
  EXPECT_EQ(body[0]["id"], "n1");
  EXPECT_EQ(body[0]["run_id"], nullptr);
  EXPECT_EQ(body[0]["seen_at"], nullptr);
  EXPECT_EQ(body[0]["agent_name"], "Scout");
  EXPECT_EQ(body[0]["project_id"], "p1");

  EXPECT_EQ(serve(f, "POST", "/v1/staff/notices/seen", R"({"ids":["n1","n2"]})").status, 204);
  EXPECT_EQ(f.service->notices_seen, (std::vector<std::vector<std::string>>{{"n1", "n2"}}));
  // The elements are checked as well as the list: a number among the ids refuses the whole request
  // before the service is called.
  EXPECT_EQ(serve(f, "POST", "/v1/staff/notices/seen", R"({"ids":[1]})").status, 400);
  EXPECT_EQ(f.service->notices_seen.size(), 1u);
}

TEST(StaffFileRoutes, TheFolderListingOrNotFound) {
  Fixture f;
  auto listed = serve(f, "GET", "/v1/staff/agents/a1/files");
  EXPECT_EQ(listed.status, 200);
  // Compared as exact text, so the order of the keys and the closing newline are part of the
  // check.
  EXPECT_EQ(listed.body, R"({"path":"/data/staff/a1","files":[{"name":"sub/data.xlsx","size":12,)"
                         R"("modified":"2026-03-25T12:00:00.5Z","kind":"sheet"}]})"
                         "\n");
  auto unknown = serve(f, "GET", "/v1/staff/agents/nosuch/files");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "{\"code\":\"staff_not_found\"}\n");
}

TEST(StaffFileRoutes, AFileByKindAndAnImageSandboxedWithItsType) {
  Fixture f;
  // The name spans two path segments, and the fake answers just to the full "sub/data.xlsx", so
  // the route has to keep the slash. The reply has sheets and no text field, because the kind is a
  // sheet.
  auto read = serve(f, "GET", "/v1/staff/agents/a1/files/sub/data.xlsx");
  EXPECT_EQ(read.status, 200);
  EXPECT_EQ(read.body, R"({"name":"sub/data.xlsx","size":12,"modified":"2026-03-25T12:00:00Z","kind":"sheet",)"
                       R"("sheets":[{"name":"Sheet1","rows":[["kw","vol"],["shoes","120"]],"total":900}]})"
                       "\n");
  EXPECT_EQ(serve(f, "GET", "/v1/staff/agents/a1/files/other.md").status, 404);

  morvalix::testing::TempDir tmp;
  f.service->image_dir = tmp.path;
  // The upper-case extension must still be served as image/png. The GIF written next really
  // exists, so its 404 below comes from its type and not from a missing file.
  ASSERT_TRUE(fs::write_file_atomic(tmp.path + "/chart.PNG", "\x89PNG\r\n\x1a\nrest"));
  ASSERT_TRUE(fs::write_file_atomic(tmp.path + "/chart.gif", "GIF89a"));
  auto img = serve(f, "GET", "/v1/staff/agents/a1/images/chart.PNG");
  EXPECT_EQ(img.status, 200);
  EXPECT_EQ(img.body, "\x89PNG\r\n\x1a\nrest");
  EXPECT_EQ(img.headers.get("Content-Type").value_or(""), "image/png");
  EXPECT_EQ(img.headers.get("Content-Security-Policy").value_or(""), "sandbox");
  EXPECT_EQ(img.headers.get("X-Content-Type-Options").value_or(""), "nosniff");
  const std::string etag = img.headers.get("ETag").value_or("");
  // The tag is sent back in the conditional request below, which would prove nothing with an empty
  // one.
  ASSERT_FALSE(etag.empty());

  RecordingWriter part;
  auto ranged = make_request("GET", "/v1/staff/agents/a1/images/chart.PNG", "");
  // Byte ranges count from 0 and include both ends, so 1-3 skips the first byte and yields the
  // three letters "PNG".
  ranged.headers.set("Range", "bytes=1-3");
  f.mux.serve(part, ranged);
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "PNG");
  RecordingWriter same;
  auto conditional = make_request("GET", "/v1/staff/agents/a1/images/chart.PNG", "");
  conditional.headers.set("If-None-Match", etag);
  f.mux.serve(same, conditional);
  EXPECT_EQ(same.status, 304);

  // An unsupported type, a missing file and an unknown agent give the same answer, so a caller
  // can't tell them apart.
  for (const std::string path : {"/v1/staff/agents/a1/images/chart.gif", "/v1/staff/agents/a1/images/nosuch.png",
                                 "/v1/staff/agents/nosuch/images/chart.PNG"}) {
    auto r = serve(f, "GET", path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, "{\"code\":\"staff_not_found\"}\n") << path;
    // The sandbox header belongs to a served image; an error reply must not carry it.
    EXPECT_FALSE(r.headers.has("Content-Security-Policy")) << path;
  }
}

TEST(StaffChatRoutes, TheThreadTheMessageAndItsRefusals) {
  Fixture f;
  auto thread = serve(f, "GET", "/v1/staff/agents/a1/chat");
  EXPECT_EQ(thread.status, 200);
  EXPECT_EQ(thread.body, "{\"thread_id\":\"th-a1\"}\n");
  EXPECT_EQ(f.service->threads, std::vector<std::string>{"a1"});

  auto sent = serve(f, "POST", "/v1/staff/agents/a1/chat",
                    R"({"text":"what did you find?","provider":"claude","model":"m1","effort":"low",)"
                    R"("tz":"Europe/Berlin","attachment_ids":["f1"],"history_refs":["h1"],"extra":true})");
  EXPECT_EQ(sent.status, 202);
  EXPECT_EQ(sent.body, "{\"thread_id\":\"th-a1\",\"run_id\":\"run-1\"}\n");
  ASSERT_EQ(f.service->chats.size(), 1u);
  // These are references into the vector. Use them before the cases below, whose added entries may
  // move the storage and leave them dangling.
  const auto& [agent, m] = f.service->chats[0];
  EXPECT_EQ(agent, "a1");
  EXPECT_EQ(m.Text, "what did you find?");
  EXPECT_EQ(m.Provider, "claude");
  EXPECT_EQ(m.Model, "m1");
  EXPECT_EQ(m.Effort, "low");
  EXPECT_EQ(m.TZ, "Europe/Berlin");
  EXPECT_EQ(m.AttachmentIDs, std::vector<std::string>{"f1"});
  EXPECT_EQ(m.HistoryRefs, std::vector<std::string>{"h1"});

  struct Case {
    std::string name;
    std::string body;
    std::optional<Error> err;
    int status;
    std::string code;
  };
  // The first two cases set no error, so their 400 has to come from decoding. The busy case joins
  // two errors that each have a code of their own, and the staff one must win over run_busy.
  const Case cases[] = {
      {"undecodable", R"({"text":7})", {}, 400, "invalid_request"},
      {"no body", "", {}, 400, "invalid_request"},
      {"text refused", R"({"text":""})", staff::invalid("a message is 1–20000 characters"), 400, "invalid_request"},
      {"another provider", R"({"text":"hi"})", Error(staff::ErrModelInvalid), 400, "model_invalid"},
      {"busy", R"({"text":"hi"})", Error::join(Error(staff::ErrBusy), Error(runs::ErrThreadBusy)), 409, "staff_busy"},
      {"unknown agent", R"({"text":"hi"})", Error(store::staffstore::ErrNotFound), 404, "staff_not_found"},
      {"another thread's file", R"({"text":"hi"})", Error(runs::ErrAttachmentInvalid), 400, "invalid_request"},
  };
  for (const auto& c : cases) {
    // Assigned for each case, including the empty ones, so an earlier refusal doesn't carry over.
    f.service->error = c.err;
    auto w = serve(f, "POST", "/v1/staff/agents/a1/chat", c.body);
    EXPECT_EQ(w.status, c.status) << c.name;
    EXPECT_EQ(w.body, "{\"code\":\"" + c.code + "\"}\n") << c.name;
  }
  // The undecodable bodies never reached the service.
  EXPECT_EQ(f.service->chats.size(), 1u + 5u);
}

TEST(StaffCardRoute, PassesTheAgentTheCardAndTheDefinition) {
  Fixture f;
  auto w = serve(f, "POST", "/v1/staff/agents/a1/routines/cards/call_1",
                 R"({"name":"Weekly digest","schedule":{"kind":"manual"}})");
  EXPECT_EQ(w.status, 201);
  EXPECT_NE(w.body.find("\"id\":\"r-call_1\""), std::string::npos) << w.body;
  EXPECT_EQ(f.service->cards, (std::vector<std::vector<std::string>>{{"a1", "call_1", "Weekly digest"}}));

  f.service->error = staff::invalid("unknown card");
  // The path segment is decoded before it is passed on: "call%201" arrives as "call 1".
  auto refused = serve(f, "POST", "/v1/staff/agents/a1/routines/cards/call%201", R"({"name":"x"})");
  EXPECT_EQ(refused.status, 400);
  ASSERT_EQ(f.service->cards.size(), 2u);
  EXPECT_EQ(f.service->cards[1][1], "call 1");
  // The fake would still answer 400 here, so the status alone doesn't show where the body was
  // refused; the unchanged count of two does.
  EXPECT_EQ(serve(f, "POST", "/v1/staff/agents/a1/routines/cards/c", "[").status, 400);
  EXPECT_EQ(f.service->cards.size(), 2u);
}

TEST(StaffIntegrationRoutes, ConnectCheckAndDisconnect) {
  Fixture f;
  auto put = serve(f, "PUT", "/v1/staff/integrations/telegram", R"({"fields":{"token":"1:a"},"x":1})");
  EXPECT_EQ(put.status, 200);
  EXPECT_EQ(put.body, "{\"connected\":false,\"account\":\"@standin_bot\",\"next\":\"/start 123456\"}\n");
  auto check = serve(f, "POST", "/v1/staff/integrations/telegram/check");
  EXPECT_EQ(check.status, 200);
  // The empty account and next step are left out of the reply, while connected is written even
  // when false, as the connect reply shows.
  EXPECT_EQ(check.body, "{\"connected\":true}\n");
  EXPECT_EQ(serve(f, "DELETE", "/v1/staff/integrations/telegram").status, 204);
  using Fields = std::map<std::string, std::string>;
  EXPECT_EQ(f.service->accounts, (std::vector<std::pair<std::string, Fields>>{
                                     {"telegram", {{"token", "1:a"}}}, {"telegram", {}}, {"telegram", {}}}));

  // Fields are texts; the integration's refusal is the request's.
  for (const std::string body : {R"({"fields":{"token":5}})", R"({"fields":["token"]})", "["}) {
    EXPECT_EQ(serve(f, "PUT", "/v1/staff/integrations/telegram", body).status, 400) << body;
  }
  EXPECT_EQ(f.service->accounts.size(), 3u);
  f.service->error = staff::invalid(Error("telegram_rejected: Unauthorized"));
  auto refused = serve(f, "PUT", "/v1/staff/integrations/telegram", "{}");
  EXPECT_EQ(refused.status, 400);
  // A body without fields is decodable and reaches the service as an empty map; the 400 is the
  // service's refusal.
  EXPECT_EQ(f.service->accounts.back().second, Fields{});
  f.service->error = Error(store::staffstore::ErrNotFound);
  EXPECT_EQ(serve(f, "PUT", "/v1/staff/integrations/app", "{}").status, 404);
}

TEST(StaffPreviewRoute, UndecodableBodiesNeverReachTheService) {
  Fixture f;
  // Covers broken JSON, wrong types, a fractional interval and a text that is no time. The last
  // body is well-formed, but its text alone is kMaxBody long and the JSON around it adds 17 bytes,
  // so its size is what refuses it.
  const std::vector<std::string> bodies = {"{", "", "[]", "\"x\"", R"({"schedule":"daily"})", R"({"routine_id":5})",
                                          R"({"schedule":{"kind":"interval","every":30.5}})",
                                          R"({"schedule":{"kind":"once","once":"soon"}})",
                                          "{\"routine_id\":\"" + std::string(reply::kMaxBody, 'x') + "\"}"};
  for (const auto& body : bodies) {
    auto w = f.post(body);
    // Shortened so that a failure doesn't print the oversized body.
    EXPECT_EQ(w.status, 400) << body.substr(0, 80);
    EXPECT_EQ(w.body, "{\"code\":\"invalid_request\"}\n") << body.substr(0, 80);
  }
  EXPECT_TRUE(f.service->calls.empty());
}

TEST(StaffPreviewRoute, AMissingScheduleGoesToTheServiceAsTheEmptyKind) {
  Fixture f;
  // The 400 comes from this error and not from decoding, which the one recorded call confirms.
  f.service->error = staff::invalid("schedule_invalid: unknown kind");
  auto w = f.post("{}");
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(w.body, "{\"code\":\"invalid_request\"}\n");
  ASSERT_EQ(f.service->calls.size(), 1u);
  EXPECT_EQ(f.service->calls[0].schedule.Kind, "");
}

TEST(StaffReplies, FailMapsTheStaffErrorsFirst) {
  // Wrapped in context, to show that an error is matched through the text added around it.
  const Error not_found = Error(store::staffstore::ErrNotFound).wrap("agent a1");
  struct Case {
    std::string name;
    Error err;
    int status;
    std::string code;
  };
  // When errors are joined, the kind decides and not the position: invalid beats not found, and
  // not found beats busy, though the winner stands second in each join. An error marked both
  // invalid and rejected by Telegram also counts as invalid.
  const Case cases[] = {
      {"invalid", staff::invalid("unknown avatar"), 400, "invalid_request"},
      {"not found", not_found, 404, "staff_not_found"},
      {"busy", Error(staff::ErrBusy).wrap("run routine"), 409, "staff_busy"},
      {"template exists", Error(store::staffstore::ErrTemplateExists), 409, "staff_template_exists"},
      {"secret", Error(staff::ErrSecretUnavailable).wrap("template t1"), 500, "staff_secret_unavailable"},
      {"joined: invalid wins", Error::join(not_found, staff::invalid("x")), 400, "invalid_request"},
      {"a store failure joined with invalid", Error::join(Error("disk full"), staff::invalid("x")), 400,
       "invalid_request"},
      {"not found before busy", Error::join(Error(staff::ErrBusy), not_found), 404, "staff_not_found"},
      {"run errors", Error(staff::ErrModelInvalid), 400, "model_invalid"},
      {"thread busy", Error(runs::ErrThreadBusy), 409, "run_busy"},
      {"anything else", Error("disk I/O error"), 500, "store_unavailable"},
      {"not connected", Error(staff::integration::ErrNotConnected), 409, "integration_not_connected"},
      {"telegram unreachable", Error(staff::integration::telegram::ErrUnreachable), 502, "telegram_unreachable"},
      {"a connect refused by telegram is invalid",
       staff::invalid("x").also(staff::integration::telegram::ErrRejected), 400, "invalid_request"},
  };
  for (const auto& c : cases) {
    RecordingWriter w;
    // Writes an error reply to the writer, whereas morvalix::fail below builds the failed Result
    // that done takes.
    fail(w, c.err);
    EXPECT_EQ(w.status, c.status) << c.name;
    EXPECT_EQ(w.body, "{\"code\":\"" + c.code + "\"}\n") << c.name;

    RecordingWriter d;
    // A failed Result must give the same status through done as through fail.
    done(d, morvalix::fail(c.err));
    EXPECT_EQ(d.status, c.status) << c.name;
  }
  RecordingWriter ok;
  // The empty braces make a successful Result<void>, which is answered with 204 and no body.
  done(ok, {});
  EXPECT_EQ(ok.status, 204);
  EXPECT_EQ(ok.body, "");
}

TEST(StaffReplies, TelegramsRefusalCarriesItsDescription) {
  RecordingWriter w;
  fail(w, staff::integration::telegram::rejected("Unauthorized \xE2\x80\xA6 <bot>").wrap("check telegram"));
  EXPECT_EQ(w.status, 409);
  EXPECT_EQ(w.body, "{\"code\":\"telegram_rejected\",\"detail\":\"Unauthorized \xE2\x80\xA6 \\u003cbot\\u003e\"}\n");
}

// A type known to this test alone, to show that result can write any value that has a write_json.
struct Thing {
  std::string name;
};
// Has to stay in the namespace of Thing, where argument-dependent lookup finds it from the reply
// code.
void write_json(json::Writer& w, const Thing& t) { w.begin_object().member("name", t.name).end_object(); }

TEST(StaffReplies, ResultWritesTheValueOrFails) {
  RecordingWriter created;
  result(created, 201, Result<Thing>(Thing{"Scout"}));
  EXPECT_EQ(created.status, 201);
  EXPECT_EQ(created.body, "{\"name\":\"Scout\"}\n");
  RecordingWriter missing;
  // The 201 applies to success; on failure the error picks the status, here 404.
  result(missing, 201, Result<Thing>(morvalix::fail(store::staffstore::ErrNotFound)));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "{\"code\":\"staff_not_found\"}\n");
}

}  // namespace
}  // namespace morvalix::httpapi::staffapi
