/*
 * Drives Service::Start, and directly its helpers target and draftTarget, against in-memory fakes
 * of the store, event bus, runner relay and optional sources. A test seeds a Registry with
 * threads, files and failures, calls build to get the service, starts a chat and then reads back
 * what the fakes recorded. Options are set before build, while store and bus behaviour lives in
 * the fakes themselves. The tests follow a start in its own order: request lookup, gathering,
 * reservation, preparation, recording and dispatch. For each point of failure they pin what may be
 * left behind: a run id, a claim, events, a sent command or a busy thread.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "common/json/json.h"
#include "server/internal/memory/errors.h"
#include "server/internal/runs/fakes_test.h"

namespace morvalix::runs {
namespace {

using fakes::chat_request;
using fakes::Registry;
namespace fs = std::filesystem;

// A private folder that goes away with the test.
struct TempDir {
  fs::path path;
  // mkdtemp replaces the six X characters in the buffer it is given, so the template must be a
  // writable std::string; path then takes its own copy of the final name before tmpl goes out of
  // scope.
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "runs-start-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  // The error_code overload reports a failed removal through ec instead of throwing; an exception
  // leaving a destructor would end the whole test program.
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Builds the stored form of a failure that has a code and no message. Start passes an empty
// message to EncodeFailure, and the expected JSON then has the code as its single member, as in
// {"code":"runner_unavailable"}.
std::string failed(std::string_view code) { return std::string(R"({"code":")") + std::string(code) + R"("})"; }

// The run of another provider whose conversation a moved thread carries.
store::CarriedRun earlier_run() {
  store::CarriedRun run;
  // Differs from the "claude" that chat_request asks for, so the conversation counts as one handed
  // over from another provider.
  run.provider = "codex";
  contract::Envelope accepted;
  accepted.type = "run.accepted";
  accepted.run_id = "old";
  accepted.payload = R"({"text":"earlier question","provider":"codex"})";
  contract::Envelope delta;
  delta.type = "message.delta";
  delta.run_id = "old";
  // One question and one answer make two messages. The start is expected to render them as "User:
  // earlier question", a blank line and "Assistant (codex): earlier answer", and to report
  // "messages":2 in the handover.
  delta.seq = 2;
  delta.payload = R"({"message_id":"m1","part_id":"p1","text":"earlier answer"})";
  run.events = {accepted, delta};
  return run;
}

TEST(ChatStart, RepeatedRequestReturnsTheEarlierRunAndStartsNothing) {
  TempDir dir;
  Registry f;
  f.thread("t1", dir.path.string());
  f.file("a1", "t1", "text", 10);
  // With c1 already on record, Start must return right after RunByRequest. The request still names
  // an attachment, so a start that went on to gather its input would show up as an attachment
  // read.
  f.store.by_request["c1"] = "run-from-last-week";
  auto& svc = f.build();
  auto req = chat_request("c1", "t1");
  req.AttachmentIDs = {"a1"};

  auto out = svc.Start(Context{}, req);
  // Err is a result rather than an error flag: it tests true when the start succeeded, and error()
  // may be used only when it tests false.
  EXPECT_TRUE(out.Err);
  EXPECT_EQ(out.RunID, "run-from-last-week");
  EXPECT_EQ(f.store.attachment_reads, 0);
  EXPECT_TRUE(f.store.claims.empty());
  EXPECT_TRUE(f.bus.seen().empty());
  EXPECT_TRUE(f.relay.sent.empty());
  EXPECT_FALSE(svc.ThreadBusy("t1"));
}

TEST(ChatStart, RequestClaimedMeanwhileElsewhereReturnsThatRun) {
  TempDir dir;
  Registry f;
  f.thread("t1", dir.path.string());
  // RunByRequest finds nothing here, so the start goes all the way to ClaimRun, which answers that
  // another run holds the request. The write is then given up through ErrAlreadyRecorded, the
  // reservation is abandoned, and the caller gets the other run's id as a success.
  f.store.claimed_by = "run-other-thread";
  auto& svc = f.build();

  auto out = svc.Start(Context{}, chat_request("c1", "t1"));
  EXPECT_TRUE(out.Err);
  EXPECT_EQ(out.RunID, "run-other-thread");
  EXPECT_FALSE(svc.ThreadBusy("t1")) << "the reservation is released";
  EXPECT_EQ(svc.UpdateActivity(), 0);
  // Acceptance is written in the same step as the claim, so losing the claim must also mean that
  // no "run.accepted" appears.
  EXPECT_TRUE(f.bus.seen().empty());
  EXPECT_TRUE(f.relay.sent.empty());
}

// Each case breaks one step up to and including the claim, then checks that the caller gets the
// error with an empty run id and that no claim, event, command or busy thread remains.
TEST(ChatStart, FailuresBeforeTheClaimLeaveNoTrace) {
  struct Case {
    std::string name;
    std::function<void(Registry&, StartRequest&, const fs::path&)> setup;
    // A sentinel is matched with is(), which still holds when the message has been extended with a
    // cause. A null pointer selects an exact comparison of the message, which also shows that the
    // error came through without a prefix.
    const Sentinel* want;  // or, when null, the message
    std::string message;
    // Set for the one case that gets past the reservation. Reserving makes the run id, so f.next
    // is 1 there and 0 in the others.
    bool reached_claim = false;
  };
  // These fakes are handed to the options by address, so they are declared outside the loop and
  // outlive every Registry that points to them.
  fakes::MemoryBuilder refusing;
  refusing.refuse = "memory store down";
  fakes::Switches unreadable;
  unreadable.broken = "settings unreadable";
  const Case cases[] = {
      {"unknown thread", [](Registry&, StartRequest& r, const fs::path&) { r.ThreadID = "nope"; },
       &store::ErrThreadNotFound, ""},
      {"archived thread", [](Registry& f, StartRequest&, const fs::path&) { f.store.threads["t1"].archived = true; },
       &ErrThreadArchived, ""},
      {"agent thread", [](Registry& f, StartRequest&, const fs::path&) { f.store.threads["t1"].thread_kind = "agent"; },
       &store::ErrThreadKind, ""},
      {"project folder deleted",
       [](Registry& f, StartRequest&, const fs::path& d) { f.store.threads["t1"].path = (d / "gone").string(); },
       &ErrProjectMissing, ""},
      {"project path is a file",
       [](Registry& f, StartRequest&, const fs::path& d) {
         // The temporary stream is closed at the end of this statement, so the file exists before
         // the start looks at it. A path that exists but is not a folder has to count as a missing
         // project.
         std::ofstream(d / "file") << "x";
         f.store.threads["t1"].path = (d / "file").string();
       },
       &ErrProjectMissing, ""},
      {"drafts thread id leaving its folder",
       [](Registry& f, StartRequest& r, const fs::path& d) {
         // The thread is stored under the very id "../escape", so the lookup succeeds and the
         // refusal comes from the name check: the first part of the normalized name is "..", which
         // would leave the drafts folder.
         f.opts.DraftsDir = d / "drafts";
         auto t = f.store.threads["t1"];
         t.kind = "drafts";
         f.store.threads["../escape"] = t;
         r.ThreadID = "../escape";
       },
       &ErrProjectMissing, ""},
      {"attachment of another thread",
       [](Registry& f, StartRequest& r, const fs::path&) {
         // Text is listed for claude, which leaves the owner as the thing wrong with a9: it
         // belongs to t2 while the request is for t1.
         f.catalog.add("claude", {"text"});
         f.file("a9", "t2", "text", 10);
         r.AttachmentIDs = {"a9"};
       },
       &ErrAttachmentInvalid, ""},
      {"history without a memory builder",
       [](Registry&, StartRequest& r, const fs::path&) { r.HistoryRefs = {"run-old"}; }, &memory::ErrHistoryInvalid,
       ""},
      {"memory refuses",
       [&](Registry& f, StartRequest&, const fs::path&) { f.opts.Memory = &refusing; },
       nullptr, "memory store down"},
      {"user tool selections unreadable",
       [&](Registry& f, StartRequest&, const fs::path&) { f.opts.UserSkills = &unreadable; },
       nullptr, "settings unreadable"},
      {"claim fails", [](Registry& f, StartRequest&, const fs::path&) { f.store.fail_claim = "database is locked"; },
       nullptr, "database is locked", true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    Registry f;
    f.thread("t1", dir.path.string());
    auto req = chat_request("c1", "t1");
    // Must run before build, since several cases replace members of f.opts that the service is
    // built from.
    c.setup(f, req, dir.path);
    auto& svc = f.build();

    auto out = svc.Start(Context{}, req);
    ASSERT_FALSE(out.Err) << c.name;
    if (c.want) {
      EXPECT_TRUE(out.Err.error().is(*c.want)) << c.name << ": " << out.Err.error().message();
    } else {
      EXPECT_EQ(out.Err.error().message(), c.message) << c.name;
    }
    EXPECT_EQ(out.RunID, "") << c.name;
    // A failure while gathering must come before reserve; a count of 1 in those cases would mean
    // that the thread was reserved too early.
    EXPECT_EQ(f.next, c.reached_claim ? 1 : 0) << "no run id is made before the reservation: " << c.name;
    EXPECT_EQ(svc.UpdateActivity(), 0) << c.name;
    EXPECT_FALSE(svc.ThreadBusy(req.ThreadID)) << c.name;
    EXPECT_TRUE(f.store.claims.empty()) << c.name;
    EXPECT_TRUE(f.bus.seen().empty()) << c.name;
    EXPECT_TRUE(f.relay.sent.empty()) << c.name;
  }
}

TEST(ChatStart, BusyThreadRefusesASecondRunAlsoDuringAMove) {
  TempDir dir;
  Registry f;
  f.thread("t1", dir.path.string());
  f.thread("t2", dir.path.string());
  auto& svc = f.build();

  // Nothing reports the end of this run, so it keeps t1 busy and the second request, although it
  // has a client id of its own, is refused.
  auto first = svc.Start(Context{}, chat_request("c1", "t1"));
  ASSERT_TRUE(first.Err);
  auto second = svc.Start(Context{}, chat_request("c2", "t1"));
  ASSERT_FALSE(second.Err);
  EXPECT_TRUE(second.Err.error().is(ErrThreadBusy));
  EXPECT_EQ(second.RunID, "");

  StartOutcome during;
  // The hook calls Start from inside Move on the same thread. It covers the moment when t2 has no
  // run but is held by the move, and it needs Move to let other registry calls through while the
  // store works.
  f.store.during_move = [&] { during = svc.Start(Context{}, chat_request("c3", "t2")); };
  ASSERT_TRUE(svc.Move(Context{}, "t2", "p2"));
  // during starts out as a success, so this also fails if the hook was not called.
  ASSERT_FALSE(during.Err);
  EXPECT_TRUE(during.Err.error().is(ErrThreadBusy));
  EXPECT_EQ(f.relay.sent.size(), 1u);
}

// A run is recorded (row, attachments, runtime record) together with its
// "run.accepted": a failure while preparing or recording it leaves no run
// and no event, only the error; once recorded, a failed dispatch ends it.
TEST(ChatStart, FailuresBeforeTheRunIsRecordedLeaveNoRun) {
  // The cases here fail after the reservation. The first two break prepare, before anything is
  // written; the other three break the joint write: marking attachments, saving the runtime
  // record, and storing the acceptance.
  struct Case {
    std::string name;
    std::function<void(Registry&, StartRequest&)> setup;
    std::string message;
  };
  const Case cases[] = {
      {"provider session unreadable", [](Registry& f, StartRequest&) { f.store.fail_session = "disk I/O error"; },
       "disk I/O error"},
      {"carried runs unreadable", [](Registry& f, StartRequest&) { f.store.fail_carried = "disk I/O error"; },
       "disk I/O error"},
      {"attachments not marked",
       [](Registry& f, StartRequest& r) {
         f.catalog.add("claude", {"text"});
         f.file("a1", "t1", "text", 10);
         r.AttachmentIDs = {"a1"};
         f.store.fail_mark = "database is locked";
       },
       "database is locked"},
      {"runtime record not saved", [](Registry& f, StartRequest&) { f.store.fail_runtime = "database is full"; },
       "database is full"},
      {"acceptance not stored", [](Registry& f, StartRequest&) { f.bus.fail_appends = 1; }, "database is locked"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    Registry f;
    f.thread("t1", dir.path.string());
    auto req = chat_request("c1", "t1");
    c.setup(f, req);
    auto& svc = f.build();

    auto out = svc.Start(Context{}, req);
    EXPECT_EQ(out.RunID, "") << c.name;
    ASSERT_FALSE(out.Err) << c.name;
    EXPECT_EQ(out.Err.error().message(), c.message) << c.name;
    // Drain comes before the checks so that work still queued by the service cannot add an event
    // or a command after they have passed.
    svc.Drain();
    EXPECT_TRUE(f.bus.seen().empty()) << c.name;
    EXPECT_TRUE(f.relay.sent.empty()) << c.name;
    EXPECT_FALSE(svc.ThreadBusy("t1")) << c.name;
    EXPECT_EQ(svc.UpdateActivity(), 0) << c.name;
    std::lock_guard lock(f.store.mu);
    // A run that was never recorded is abandoned, not finished, so the store must not be told of
    // an end for it.
    EXPECT_TRUE(f.store.ended.empty()) << c.name;
  }

  TempDir dir;
  Registry f;
  f.thread("t1", dir.path.string());
  // The relay fails after the run is on record, so the outcome differs from the cases above: the
  // caller gets both the run id and an error, and the run is closed with "run.failed".
  f.relay.down = true;
  auto& svc = f.build();
  auto out = svc.Start(Context{}, chat_request("c1", "t1"));
  EXPECT_EQ(out.RunID, "run1");
  ASSERT_FALSE(out.Err);
  // The message is the sentinel's text, a colon and the relay's own cause. The error must also
  // match ErrRunnerUnavailable, so callers can test for it without reading the text.
  EXPECT_EQ(out.Err.error().message(), "runner unavailable: no runner connected");
  EXPECT_TRUE(out.Err.error().is(ErrRunnerUnavailable));
  svc.Drain();
  EXPECT_EQ(f.bus.seen(), (std::vector<std::pair<std::string, std::string>>{
                              {"run.accepted", R"({"text":"hello","provider":"claude"})"},
                              {"run.failed", failed("runner_unavailable")}}));
  EXPECT_FALSE(svc.ThreadBusy("t1"));
  // The claim stays after the failed dispatch, so repeating c1 would name this run instead of
  // starting another.
  EXPECT_EQ(f.store.claims.size(), 1u);
  std::lock_guard lock(f.store.mu);
  EXPECT_EQ(f.store.ended, (std::vector<std::pair<std::string, std::string>>{{"run1", "run.failed"}}));
}

TEST(ChatStart, DraftsChatRunsInAPrivateFolderWithoutAccessMode) {
  TempDir dir;
  Registry f;
  f.opts.DraftsDir = dir.path / "drafts";
  // The empty path and the "full" access are both expected to be replaced: the path by
  // DraftsDir/t9, the access by nothing, so the command below has no "access" member.
  auto& t = f.thread("t9", "");
  t.kind = "drafts";
  t.access = "full";
  auto& svc = f.build();

  auto out = svc.Start(Context{}, chat_request("c1", "t9"));
  ASSERT_TRUE(out.Err) << out.Err.error().message();
  const auto folder = dir.path / "drafts" / "t9";
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The mask drops the file type bits, leaving the permissions. The drafts folder itself does not
  // exist beforehand, so the start has to create both levels.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(f.relay.sent.size(), 1u);
  EXPECT_EQ(f.relay.sent[0], R"({"kind":"run.start","run_id":"run1","thread_id":"t9","project_id":"p1",)"
                             R"("provider":"claude","text":"hello","cwd":")" +
                                 folder.string() + R"("})");
}

TEST(ChatStart, DraftTargetKeepsStaffThreadsAndRefusesForeignNames) {
  TempDir dir;
  Registry f;
  f.opts.DraftsDir = dir.path / "drafts";
  auto& staff = f.thread("s1", "/srv/drafts-project");
  staff.kind = "drafts";
  staff.staff = true;
  staff.access = "auto";
  auto& svc = f.build();

  // The folder does not exist, yet the call succeeds: a staff thread of the drafts project returns
  // before the check for a missing path and before draftTarget, which would have cleared the
  // access mode.
  auto kept = svc.target(Context{}, "s1", "chat");
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_EQ(kept->path, "/srv/drafts-project") << "a staff thread keeps the project's folder, even a missing one";
  EXPECT_EQ(kept->access, "auto");

  // The empty name and "." would give the drafts folder itself, shared by all threads.
  // "a/../../up" looks local but normalizes to "../up". "/abs/t1" matters because joining a path
  // with an absolute one drops the left side.
  for (const std::string bad : {"", ".", "..", "../up", "a/../../up", "/abs/t1"}) {
    auto got = svc.draftTarget(store::ThreadTarget{}, bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_TRUE(got.error().is(ErrProjectMissing)) << bad;
  }
  EXPECT_FALSE(fs::exists(dir.path / "up"));
  EXPECT_FALSE(fs::exists(dir.path / "drafts")) << "nothing is created for a refused name";

  // The name t1 is acceptable here, so the failure comes from creating the folder below a regular
  // file. The error keeps the mkdir cause in its message and still matches ErrProjectMissing.
  std::ofstream(dir.path / "blocked") << "a file where the folder should go";
  Registry g;
  g.opts.DraftsDir = dir.path / "blocked";
  auto& svc2 = g.build();
  auto blocked = svc2.draftTarget(store::ThreadTarget{}, "t1");
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().is(ErrProjectMissing));
  EXPECT_TRUE(blocked.error().message().starts_with("project folder missing: mkdir ")) << blocked.error().message();

  Registry h;  // no drafts folder configured
  auto& svc3 = h.build();
  EXPECT_TRUE(svc3.draftTarget(store::ThreadTarget{}, "t1").error().is(ErrProjectMissing));
}

// Fills every source a start can draw on and compares the command and the accepted payload as
// whole strings, so a change in member order or an extra member fails the test too.
TEST(ChatStart, CommandAndAcceptedPayloadCarryEverythingGathered) {
  TempDir dir;
  Registry f;
  auto& t = f.thread("t1", dir.path.string());
  t.access = "auto";
  // Makes the handover reason "moved_to_project"; the start is expected to clear the mark for t1
  // once the run is recorded.
  t.move_handover = true;
  f.catalog.add("codex", {});
  f.catalog.add("claude", {"image", "text"});
  f.catalog.add("claude", {});  // only the first description of a provider counts
  f.file("a1", "t1", "image", 100);
  f.file("a2", "t1", "text", 50, "notes.txt");
  f.store.session = "sess-1";
  f.store.carried = {earlier_run()};

  fakes::MemoryBuilder memory;
  memory.answer.text = "Remember: tabs.";
  memory.answer.manifest.records = {"m1"};
  // The length of "Remember: tabs.". The accepted payload repeats this 15 although the command's
  // memory text also holds the brand and clip parts, so the count covers the memory block alone.
  memory.answer.manifest.chars = 15;
  memory.answer.records = {{"m1", timefmt::Time{}}};
  fakes::Brands brands;
  // The brand text ends with its own blank line, and the expected memory text has a single blank
  // line between it and the clip text.
  brands.brand = {true, "Brand voice: calm.\n\n"};
  fakes::Clips clips;
  clips.context = "Video: intro cut.";
  fakes::PluginList plugins;
  plugins.list = {{"figma", "https://figma.example/mcp", "plugin-secret", {}, ""}};
  fakes::Browsers browsers;
  fakes::Switches mcp, skills;
  mcp.names = {"github"};
  skills.names = {"pdf"};
  std::string relayed_with;
  f.opts.Memory = &memory;
  f.opts.Marketing = &brands;
  f.opts.Video = &clips;
  f.opts.Plugins = &plugins;
  f.opts.Browser = &browsers;
  f.opts.UserMCP = &mcp;
  f.opts.UserSkills = &skills;
  f.opts.MCPURL = "http://127.0.0.1:7317/mcp";
  // The relay gets the run's token and the gathered plugins, and returns the list that goes into
  // the command. The plugin's own address and "plugin-secret" are replaced here and must not
  // appear in what is sent.
  f.opts.PluginRelay = [&](const std::string& token, std::vector<contract::RunPlugin> list) {
    relayed_with = token;
    for (auto& p : list) {
      p.url = "http://127.0.0.1:7317/plugins/mcp/" + p.name;
      p.token = "relay-token";
    }
    return list;
  };
  auto& svc = f.build();
  auto req = chat_request("c1", "t1", "fix the build");
  req.Model = "opus";
  req.Effort = "high";
  // a2 is named twice and first. The command, the accepted payload and the marking are all
  // expected to hold a1 and a2 once each, in that order.
  req.AttachmentIDs = {"a2", "a1", "a2"};

  auto out = svc.Start(Context{}, req);
  ASSERT_TRUE(out.Err) << out.Err.error().message();
  EXPECT_EQ(out.RunID, "run1");

  ASSERT_EQ(f.relay.sent.size(), 1u);
  const auto cmd = fakes::parse(f.relay.sent[0]);
  // The token is made during the start, so it is read from the sent command and put into the
  // expected text below. The same token must have reached the plugin relay.
  const std::string token = cmd["mcp"]["token"];
  EXPECT_EQ(token.size(), 43u);
  EXPECT_EQ(relayed_with, token);
  const std::string want =
      R"({"browser":{"cdp":"ws://127.0.0.1:9/cdp","token":"browser-token"},"kind":"run.start","run_id":"run1",)"
      R"("thread_id":"t1","project_id":"p1","provider":"claude","model":"opus","effort":"high",)"
      R"("text":"fix the build","provider_session_id":"sess-1","cwd":")" +
      dir.path.string() +
      R"(","access":"auto","context":"User: earlier question\n\nAssistant (codex): earlier answer",)"
      R"("attachments":[{"path":"/data/attachments/t1/a1","name":"a1.bin","mime":"image/png","kind":"image"},)"
      R"({"path":"/data/attachments/t1/a2","name":"notes.txt","mime":"text/plain","kind":"text"}],)"
      R"("memory":"Remember: tabs.\n\nBrand voice: calm.\n\nVideo: intro cut.",)"
      R"("mcp":{"url":"http://127.0.0.1:7317/mcp","token":")" +
      token +
      R"("},"user_mcp_disabled":["github"],"user_skills_disabled":["pdf"],)"
      R"("plugins":[{"name":"figma","url":"http://127.0.0.1:7317/plugins/mcp/figma","token":"relay-token"}]})";
  EXPECT_EQ(f.relay.sent[0], want);

  // The accepted payload describes attachments by id and size where the command gives paths, and
  // names memory records without their text. The run's token does not appear in it.
  const std::vector<std::pair<std::string, std::string>> events = {
      {"run.accepted",
       R"({"user_skills_disabled":["pdf"],"user_mcp_disabled":["github"],"text":"fix the build","provider":"claude",)"
       R"("model":"opus","effort":"high","handover":{"from":["codex"],"messages":2,"reason":"moved_to_project"},)"
       R"("attachments":[{"id":"a1","name":"a1.bin","mime":"image/png","size":100,"kind":"image"},)"
       R"({"id":"a2","name":"notes.txt","mime":"text/plain","size":50,"kind":"text"}],)"
       R"("memory":{"records":["m1"],"history":[],"chars":15}})"}};
  EXPECT_EQ(f.bus.seen(), events);

  // What the start asked of the others.
  ASSERT_EQ(f.store.claims.size(), 1u);
  EXPECT_EQ(f.store.claims[0].id, "run1");
  EXPECT_EQ(f.store.claims[0].thread_id, "t1");
  EXPECT_EQ(f.store.claims[0].client_request_id, "c1");
  EXPECT_EQ(f.store.claims[0].provider, "claude");
  EXPECT_EQ(f.store.marked, (std::vector<std::pair<std::vector<std::string>, std::string>>{{{"a1", "a2"}, "run1"}}));
  EXPECT_EQ(f.store.cleared, std::vector<std::string>{"t1"});
  ASSERT_EQ(f.store.carried_asks.size(), 1u);
  // The new run is left out of the runs to carry over, so its own message is not handed to the
  // provider a second time as history.
  EXPECT_EQ(f.store.carried_asks[0].exclude, "run1");
  EXPECT_EQ(f.store.carried_asks[0].provider, "claude");
  EXPECT_TRUE(f.store.carried_asks[0].since_last) << "the thread has a session with this provider";
  EXPECT_EQ(f.store.runtimes.size(), 1u);
  ASSERT_EQ(memory.asked.size(), 1u);
  MemoryQuery q;
  q.session = {"t1", "claude", "sess-1"};
  q.project_id = "p1";
  q.text = "fix the build";
  // Each attachment appears twice, once by its stored path and once as "./" and its name, so two
  // attachments give four entries.
  q.attachment_paths = {"/data/attachments/t1/a1", "./a1.bin", "/data/attachments/t1/a2", "./notes.txt"};
  EXPECT_EQ(memory.asked[0], q);
  EXPECT_EQ(plugins.asked, (std::vector<std::pair<std::string, std::string>>{{"p1", ""}}));
  ASSERT_EQ(brands.asked.size(), 1u);
  EXPECT_EQ(brands.asked[0].first, "p1");
  EXPECT_EQ(brands.asked[0].second.thread_id, "t1");
  ASSERT_EQ(clips.asked.size(), 1u);
  EXPECT_EQ(clips.asked[0].run_id, "run1");
  EXPECT_EQ(browsers.started, (std::vector<std::vector<std::string>>{{"run1", "p1", "t1", "Chat tests"}}));

  // The token sent in the command has to lead back to this run's scope, with the thread's access
  // mode and with marketing on, since the brand fake reported a brand.
  auto [scope, found] = svc.RunScope(token);
  ASSERT_TRUE(found);
  EXPECT_TRUE(scope.Marketing);
  EXPECT_EQ(scope.Access, "auto");
  // The start ends with the command sent; the thread stays reserved until an end event for the run
  // arrives.
  EXPECT_TRUE(svc.ThreadBusy("t1"));
}

TEST(ChatStart, PlainChatLeavesOptionalMembersOut) {
  TempDir dir;
  Registry f;
  f.thread("t1", dir.path.string());
  auto& svc = f.build();

  auto out = svc.Start(Context{}, chat_request("c1", "t1"));
  ASSERT_TRUE(out.Err) << out.Err.error().message();
  ASSERT_EQ(f.relay.sent.size(), 1u);
  // Empty values are left out rather than sent as empty strings or lists: no model, effort,
  // session, context, attachments or memory. The access mode remains because this is an ordinary
  // project thread.
  EXPECT_EQ(f.relay.sent[0], R"({"kind":"run.start","run_id":"run1","thread_id":"t1","project_id":"p1",)"
                             R"("provider":"claude","text":"hello","cwd":")" +
                                 dir.path.string() + R"(","access":"ask"})");
  EXPECT_EQ(f.bus.seen(), (std::vector<std::pair<std::string, std::string>>{
                              {"run.accepted", R"({"text":"hello","provider":"claude"})"}}));
  // Carried runs are asked for even on a thread without history. With no provider session there is
  // no earlier point to count from, so the whole thread is wanted.
  ASSERT_EQ(f.store.carried_asks.size(), 1u);
  EXPECT_FALSE(f.store.carried_asks[0].since_last) << "no provider session yet";
  EXPECT_TRUE(f.store.marked.empty());
  EXPECT_TRUE(f.store.cleared.empty());
}

TEST(ChatStart, AcceptedPayloadNamesTheLabelsOfATurnThatShowsNothingNew) {
  struct Case {
    std::string name;
    MemoryContext answer;
    std::string accepted;
    // Whether the command has a "memory" member. Labels without a text block belong in the
    // accepted payload but give the provider nothing to read, so that case expects false.
    bool in_command;
  } cases[] = {
      {"nothing", {}, R"({"text":"hello","provider":"claude"})", false},
      {"labels only",
       {{}, "", {.labels = {{"M1", {"m1", 1, "rule", "2026-12-17", "user"}}}}},
       R"({"text":"hello","provider":"claude","memory":{"labels":{"M1":{"id":"m1","revision":1,"kind":"rule",)"
       R"("date":"2026-12-17","source":"user"}},"records":[],"history":[],"chars":0}})",
       false},
      {"a block", {{}, "## Project rules", {.records = {"m1"}, .chars = 16}},
       R"({"text":"hello","provider":"claude","memory":{"records":["m1"],"history":[],"chars":16}})", true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    Registry f;
    f.thread("t1", dir.path.string());
    fakes::MemoryBuilder memory;
    memory.answer = c.answer;
    f.opts.Memory = &memory;
    auto& svc = f.build();
    auto out = svc.Start(Context{}, chat_request("c1", "t1"));
    ASSERT_TRUE(out.Err) << c.name << ": " << out.Err.error().message();
    ASSERT_EQ(f.bus.seen().size(), 1u) << c.name;
    EXPECT_EQ(f.bus.seen()[0].second, c.accepted) << c.name;
    ASSERT_EQ(f.relay.sent.size(), 1u);
    // The quotes are part of the search, so it looks for the JSON member and not for the word
    // inside some text.
    EXPECT_EQ(f.relay.sent[0].find("\"memory\"") != std::string::npos, c.in_command) << c.name;
  }
}

TEST(ChatStart, MoveHandoverIsCarriedOnce) {
  TempDir dir;
  Registry f;
  f.thread("t1", dir.path.string()).move_handover = true;
  // The fake keeps returning this run for both starts, so the difference between the two payloads
  // comes from the move mark alone.
  f.store.carried = {earlier_run()};
  auto& svc = f.build();

  ASSERT_TRUE(svc.Start(Context{}, chat_request("c1", "t1")).Err);
  // Without an end event for run1 the thread would stay busy and the second start would be refused
  // with ErrThreadBusy.
  contract::Envelope done;
  done.type = "run.completed";
  done.run_id = "run1";
  done.thread_id = "t1";
  done.seq = 1;
  svc.Observe(done);
  svc.Drain();
  ASSERT_FALSE(svc.ThreadBusy("t1"));
  ASSERT_TRUE(svc.Start(Context{}, chat_request("c2", "t1")).Err);

  const auto events = f.bus.seen();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_NE(events[0].second.find(R"("reason":"moved_to_project")"), std::string::npos) << events[0].second;
  // The first start cleared the mark, so the second still carries the codex conversation but gives
  // the change of provider as its reason. The list of cleared threads holds t1 once, not twice.
  EXPECT_NE(events[1].second.find(R"("reason":"provider_changed")"), std::string::npos) << events[1].second;
  EXPECT_EQ(f.store.cleared, std::vector<std::string>{"t1"});
}

}  // namespace
}  // namespace morvalix::runs
