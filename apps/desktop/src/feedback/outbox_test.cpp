/*
 * Runs the outbox against real files in temporary folders, with a scripted sender in place of the
 * service. Times are passed in as kNow and offsets from it, so waits and deadlines are checked to
 * the second without sleeping. report, items_file and three build the contents; Folder and queued
 * read back what reached the disk, and Script keeps the descriptions sent and plays back the
 * answers a test gives it. The cases go from loading and setting aside through pushing and
 * deadlines to the ways a flush can end.
 */
#include "apps/desktop/src/feedback/outbox.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "apps/desktop/src/feedback/test_support.h"
#include "common/jsonread/parse.h"
#include "tests/support/process.h"

namespace morvalix::desktop::feedback {
namespace {

namespace stdfs = std::filesystem;

// Small enough to follow the sums by eye; it also appears as the suffix of the damaged files'
// names.
constexpr std::int64_t kNow = 1000;

json::Ordered report(std::string_view description) {
  json::Ordered r = *jsonread::parse(R"({"type":"bug","technical":{"app_version":"0.1.26","macos_version":"15.1"}})");
  // Added last, so the ordered JSON writes it after technical; the exact file text expected
  // further down depends on that.
  r["description"] = std::string(description);
  return r;
}

// A temporary application data folder with the outbox file in it.
struct Folder {
  // Must stay above path: members are initialised in the order of declaration, and path is built
  // from dir.path.
  testing::TempDir dir;
  stdfs::path path = stdfs::path(dir.path) / kOutboxFile;

  // The stream is a temporary, closed at the end of the statement, so the text is in the file
  // before a test loads it.
  void write(const std::string& text) const { std::ofstream(path, std::ios::binary) << text; }
  std::string read() const {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Parses what is on disk, not the Outbox in memory, so a change that was made but not saved
  // would show.
  json::Ordered file() const { return *jsonread::parse(read()); }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : stdfs::directory_iterator(dir.path)) out.push_back(e.path().filename().string());
    // directory_iterator promises no order, and the tests compare whole lists.
    std::sort(out.begin(), out.end());
    return out;
  }
};

// The descriptions of the items in the file, in file order.
std::vector<std::string> queued(const json::Ordered& file) {
  std::vector<std::string> out;
  for (const auto& item : file["items"]) out.push_back(item["owner"].get<std::string>() + ":" + item["body"]["description"].get<std::string>());
  return out;
}

// A file of n valid items of one owner, described r0, r1 and so on: 20 is the most that load
// accepts, 21 the first count it refuses.
std::string items_file(int n) {
  std::string items;
  for (int i = 0; i < n; ++i) {
    if (i) items += ",";
    items += R"({"owner":"o","body":)" + json::encode(report("r" + std::to_string(i))) + R"(,"after":0})";
  }
  return R"({"items":[)" + items + R"(],"deadlines":{}})";
}

using test::Script;

mode_t mode_of(const stdfs::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // The mask drops the file type but keeps the set-id and sticky bits, so comparing with 0600
  // catches those too.
  return st.st_mode & 07777;
}

TEST(FeedbackOutbox, MissingFileIsAnEmptyOutboxAndNothingIsCreated) {
  Folder f;
  auto box = Outbox::load(f.path, kNow);
  ASSERT_TRUE(box);
  EXPECT_EQ(box->path, f.path);
  EXPECT_TRUE(box->items.empty());
  EXPECT_TRUE(box->deadlines.empty());
  EXPECT_TRUE(f.names().empty());
}

TEST(FeedbackOutbox, PushValidatesAndSavesPrivately) {
  Folder f;
  // The folder "app" does not exist yet: load takes the missing path for an empty outbox, and the
  // first save has to make the folder.
  const stdfs::path nested = stdfs::path(f.dir.path) / "app" / kOutboxFile;
  auto box = Outbox::load(nested, kNow);
  ASSERT_TRUE(box);
  // The spaces around the word show that push queues what validate returns and not its argument:
  // the file below holds "first".
  ASSERT_TRUE(box->push("o#d", report("  first ")));
  // push validates before it appends, so this refusal leaves the first report alone in the file.
  EXPECT_EQ(box->push("o#d", report(" \n ")).error(), (Failure{std::string(kInvalidFeedback), std::nullopt}));
  // The folder is made private; the file is 0600 and no temporary is left.
  EXPECT_EQ(mode_of(nested.parent_path()), 0700u);
  EXPECT_EQ(mode_of(nested), 0600u);
  std::vector<std::string> names;
  for (const auto& e : stdfs::directory_iterator(nested.parent_path())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{std::string(kOutboxFile)});
  std::ifstream in(nested, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  // Compared as text, to pin down the member order, the lack of white space and that an after of 0
  // is written out.
  EXPECT_EQ(text.str(), R"({"items":[{"owner":"o#d","body":{"type":"bug","technical":{"app_version":"0.1.26",)"
                        R"("macos_version":"15.1"},"description":"first"},"after":0}],"deadlines":{}})");
  auto again = Outbox::load(nested, kNow);
  ASSERT_TRUE(again);
  ASSERT_EQ(again->items.size(), 1u);
  EXPECT_EQ(again->items[0].body["description"], "first");

  Outbox rootless{kOutboxFile, {}, {}};
  EXPECT_EQ(rootless.save().error().code, kStorage);
}

TEST(FeedbackOutbox, TwentyItemsLoadAndThePushAfterIsRefused) {
  Folder f;
  f.write(items_file(20));
  auto box = Outbox::load(f.path, kNow);
  ASSERT_TRUE(box) << box.error().code;
  EXPECT_EQ(box->items.size(), 20u);
  const std::string before = f.read();
  // The report itself is valid, so the count alone is the reason for the refusal, and neither the
  // vector nor the file changes.
  EXPECT_EQ(box->push("o", report("one more")).error(), (Failure{std::string(kOutboxFull), std::nullopt}));
  EXPECT_EQ(box->items.size(), 20u);
  EXPECT_EQ(f.read(), before);
}

TEST(FeedbackOutbox, DamagedFilesAreSetAsideOnce) {
  struct Case {
    const char* name;
    std::string text;
    std::string_view code;
  };
  // A valid body for the cases whose damage lies elsewhere, so that it cannot be the reason for
  // the refusal.
  const std::string body = json::encode(report("r"));
  // The code tells which check caught the text. The size, the parser and read_saved lead to
  // kStorage; the last two cases get past all of these and take their code from validate.
  const Case cases[] = {
      {"21 items", items_file(21), kStorage},
      {"no deadlines", R"({"items":[]})", kStorage},
      {"no items", R"({"deadlines":{}})", kStorage},
      {"not JSON", "{\"items\":[", kStorage},
      {"empty", "", kStorage},
      {"a member twice", R"({"items":[],"items":[],"deadlines":{}})", kStorage},
      {"text after the object", R"({"items":[],"deadlines":{}} x)", kStorage},
      {"an item without owner", R"({"items":[{"body":)" + body + R"(}],"deadlines":{}})", kStorage},
      {"an item without body", R"({"items":[{"owner":"o"}],"deadlines":{}})", kStorage},
      {"an after that is a text", R"({"items":[{"owner":"o","body":)" + body + R"(,"after":"1"}],"deadlines":{}})",
       kStorage},
      {"an after beyond 64 bits signed",
       R"({"items":[{"owner":"o","body":)" + body + R"(,"after":9223372036854775808}],"deadlines":{}})", kStorage},
      {"a deadline that is not a time", R"({"items":[],"deadlines":{"o":1.5}})", kStorage},
      {"a stored report the schema refuses",
       R"({"items":[{"owner":"o","body":{"type":"zzz","description":"d","technical":{"app_version":"1.2.3",)"
       R"("macos_version":"15.0"}}}],"deadlines":{}})",
       kInvalidFeedback},
      {"a stored report with a bad screenshot",
       R"({"items":[{"owner":"o","body":{"type":"bug","description":"d","technical":{"app_version":"1.2.3",)"
       R"("macos_version":"15.0"},"screenshot":null}}],"deadlines":{}})",
       kInvalidScreenshot},
  };
  for (const auto& c : cases) {
    // A new folder for each case keeps the name ending in 1000 free; in a shared one the second
    // case would end up with ".1".
    Folder f;
    f.write(c.text);
    auto box = Outbox::load(f.path, kNow);
    ASSERT_FALSE(box) << c.name;
    EXPECT_EQ(box.error(), (Failure{std::string(c.code), std::nullopt})) << c.name;
    const stdfs::path aside = stdfs::path(f.dir.path) / "feedback-outbox.json.damaged-1000";
    EXPECT_EQ(f.names(), std::vector<std::string>{aside.filename().string()}) << c.name;
    // The test's own stream does not ask for 0600; set_aside sets it after the rename.
    EXPECT_EQ(mode_of(aside), 0600u) << c.name;
    std::ifstream in(aside, std::ios::binary);
    std::stringstream kept;
    kept << in.rdbuf();
    EXPECT_EQ(kept.str(), c.text) << c.name;
    // The next command starts afresh.
    auto next = Outbox::load(f.path, kNow);
    ASSERT_TRUE(next) << c.name;
    EXPECT_TRUE(next->items.empty()) << c.name;
  }
  // A second damaged file in the same second keeps the first one.
  Folder f;
  // "1" and "2" are valid JSON but no objects. The second rename finds its name taken, gets EEXIST
  // and moves on to the suffix ".1".
  f.write("1");
  EXPECT_FALSE(Outbox::load(f.path, kNow));
  f.write("2");
  EXPECT_FALSE(Outbox::load(f.path, kNow));
  EXPECT_EQ(f.names(), (std::vector<std::string>{"feedback-outbox.json.damaged-1000",
                                                 "feedback-outbox.json.damaged-1000.1"}));
}

TEST(FeedbackOutbox, ReadsWhatTheFormatAllows) {
  Folder f;
  const std::string body = json::encode(report(" kept as read "));
  // Everything here is tolerated: the unknown members "other" and "note", a missing after, a
  // negative deadline, and the largest signed value, one below the after that is refused above.
  f.write(R"({"other":1,"items":[{"owner":"o","body":)" + body +
          R"(,"note":true}],"deadlines":{"o":-5,"p":9223372036854775807}})");
  auto box = Outbox::load(f.path, kNow);
  ASSERT_TRUE(box) << box.error().code;
  ASSERT_EQ(box->items.size(), 1u);
  EXPECT_EQ(box->items[0].after, 0);
  // load checks the body without replacing it, so the spaces that push would have removed are
  // still there.
  EXPECT_EQ(box->items[0].body["description"], " kept as read ");
  EXPECT_EQ(box->deadlines.at("o"), -5);
  EXPECT_EQ(box->deadlines.at("p"), std::numeric_limits<std::int64_t>::max());
}

TEST(FeedbackOutbox, DeferAndReady) {
  Folder f;
  auto box = *Outbox::load(f.path, kNow);
  // One entry before, one at and one after the time of the defer: an entry equal to now counts as
  // expired, so only "later" survives.
  box.deadlines = {{"expired", 999}, {"now", 1000}, {"later", 5000}};
  ASSERT_TRUE(box.defer("x", 1000, 120));
  // x waits until 1000 + 120 = 1120: one second is left at 1119, and at 1120 itself ready lets it
  // through.
  EXPECT_EQ(box.ready("x", 1119).error(), (Failure{std::string(kRateLimited), 1}));
  EXPECT_EQ(box.ready("x", 1000).error(), (Failure{std::string(kRateLimited), 120}));
  EXPECT_TRUE(box.ready("x", 1120));
  EXPECT_TRUE(box.ready("nobody", 1000));
  // Expired deadlines of every owner went with the defer; ready drops none.
  EXPECT_EQ(f.read(), R"({"items":[],"deadlines":{"later":5000,"x":1120}})");
  EXPECT_TRUE(box.ready("x", 6000));
  EXPECT_EQ(box.deadlines.size(), 2u);
  // A later defer replaces an earlier, longer one.
  ASSERT_TRUE(box.defer("later", 1000, 1));
  EXPECT_EQ(box.deadlines.at("later"), 1001);

  const auto max = std::numeric_limits<std::int64_t>::max();
  // Here seconds is beyond the signed range and must be cut before the addition; for z below it
  // just fits, and only the addition of 1000 overflows.
  ASSERT_TRUE(box.defer("y", 1000, std::numeric_limits<std::uint64_t>::max() - 5));
  EXPECT_EQ(box.deadlines.at("y"), max);
  ASSERT_TRUE(box.defer("z", 1000, static_cast<std::uint64_t>(max)));
  EXPECT_EQ(box.deadlines.at("z"), max);
  // The ceiling must also survive the file, since a value above it would make the next load refuse
  // the whole outbox.
  EXPECT_EQ((*Outbox::load(f.path, kNow)).deadlines.at("y"), max);
  // From -1 to the largest signed value is 2^63 seconds, one more than a signed result could hold.
  EXPECT_EQ(box.ready("y", -1).error().retry_after, static_cast<std::uint64_t>(max) + 1);
}

// An outbox of three reports: A and C of owner x, B of owner y.
Outbox three(const Folder& f) {
  // Each push saves, so the file already holds x:A, y:B, x:C when a test begins.
  auto box = *Outbox::load(f.path, kNow);
  EXPECT_TRUE(box.push("x", report("A")));
  EXPECT_TRUE(box.push("y", report("B")));
  EXPECT_TRUE(box.push("x", report("C")));
  return box;
}

TEST(FeedbackOutbox, FlushSendsTheOwnersReportsInOrder) {
  Folder f;
  auto box = three(f);
  // No answers are set, and both sends are expected to succeed.
  Script s;
  ASSERT_TRUE(box.flush("x", kNow, s.sender()));
  EXPECT_EQ(s.sent, (std::vector<std::string>{"A", "C"}));
  EXPECT_EQ(queued(f.file()), std::vector<std::string>{"y:B"});
  // Nothing left for x: a second flush sends nothing.
  ASSERT_TRUE(box.flush("x", kNow, s.sender()));
  EXPECT_EQ(s.sent.size(), 2u);
}

TEST(FeedbackOutbox, FlushWaitsAndRetries) {
  // The answers are played back in order. An empty answer means that flush must report success,
  // even where a report is still waiting afterwards.
  struct Case {
    const char* name;
    std::vector<Answer<std::string>> answers;
    std::optional<Failure> answer;      // of the first flush
    std::vector<std::string> sent;      // by the first flush
    std::vector<std::string> left;      // in the file afterwards
    std::int64_t first_after;           // of the first item left
  };
  // left and first_after together tell what became of A. Delayed, it stays in front with its new
  // time, such as 1030 or 1120. Sent or dropped, it leaves y:B first with an after of 0. In the
  // last case it is C that was delayed, which first_after does not show.
  const Case cases[] = {
      {"a network failure", {refuse(kNetwork)}, std::nullopt, {"A"}, {"x:A", "y:B", "x:C"}, kNow + 30},
      {"a 429", {refuse(kRateLimited, 120)}, Failure{std::string(kRateLimited), 120}, {"A"}, {"x:A", "y:B", "x:C"},
       kNow + 120},
      {"another failure", {refuse(kOperationFailed)}, Failure{std::string(kOperationFailed), std::nullopt}, {"A"},
       {"x:A", "y:B", "x:C"}, kNow + 30},
      {"a failure with an endless retry_after", {refuse(kUnauthorized, std::numeric_limits<std::uint64_t>::max())},
       Failure{std::string(kUnauthorized), std::numeric_limits<std::uint64_t>::max()}, {"A"}, {"x:A", "y:B", "x:C"},
       std::numeric_limits<std::int64_t>::max()},
      {"a refusal for good", {refuse(kInvalidBody)}, Failure{std::string(kInvalidBody), std::nullopt}, {"A"},
       {"y:B", "x:C"}, 0},
      {"success after a failure of the second", {"id-1", refuse(kNetwork)}, std::nullopt, {"A", "C"}, {"y:B", "x:C"},
       0},
  };
  for (const auto& c : cases) {
    Folder f;
    auto box = three(f);
    Script s;
    s.answers.assign(c.answers.begin(), c.answers.end());
    auto got = box.flush("x", kNow, s.sender());
    if (c.answer) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error(), *c.answer) << c.name;
    } else {
      EXPECT_TRUE(got) << c.name << ": " << got.error().code;
    }
    EXPECT_EQ(s.sent, c.sent) << c.name;
    const auto file = f.file();
    EXPECT_EQ(queued(file), c.left) << c.name;
    // Read from the file, so a delay set only in memory would fail here.
    EXPECT_EQ(file["items"][0]["after"].get<std::int64_t>(), c.first_after) << c.name;
  }
}

TEST(FeedbackOutbox, AWaitingReportHoldsBackItsOwner) {
  Folder f;
  auto box = three(f);
  Script s;
  s.answers.push_back(refuse(kNetwork));
  ASSERT_TRUE(box.flush("x", kNow, s.sender()));
  // Still waiting at +29: nothing is sent, C included, and y is not held.
  ASSERT_TRUE(box.flush("x", kNow + 29, s.sender()));
  EXPECT_EQ(s.sent, std::vector<std::string>{"A"});
  // The wait is kept in A's own after and not in a deadline, and flush looks only at items of the
  // owner it was given.
  ASSERT_TRUE(box.flush("y", kNow + 29, s.sender()));
  EXPECT_EQ(s.sent, (std::vector<std::string>{"A", "B"}));
  // At +30 A goes, then C.
  ASSERT_TRUE(box.flush("x", kNow + 30, s.sender()));
  EXPECT_EQ(s.sent, (std::vector<std::string>{"A", "B", "A", "C"}));
  EXPECT_TRUE(f.file()["items"].empty());
}

TEST(FeedbackOutbox, RefusedReportDoesNotHoldBackTheNext) {
  Folder f;
  auto box = three(f);
  Script s;
  s.answers.push_back(refuse(kInvalidFeedback));
  // A is removed, yet the flush ends with its code instead of going on to C, so C takes a second
  // call.
  EXPECT_EQ(box.flush("x", kNow, s.sender()).error().code, kInvalidFeedback);
  EXPECT_EQ(s.sent, std::vector<std::string>{"A"});
  ASSERT_TRUE(box.flush("x", kNow, s.sender()));
  EXPECT_EQ(s.sent, (std::vector<std::string>{"A", "C"}));
  EXPECT_EQ(queued(f.file()), std::vector<std::string>{"y:B"});
}

TEST(FeedbackOutbox, FlushInsideADeadlineSendsNothing) {
  Folder f;
  auto box = three(f);
  // This sets the owner's deadline to 1060 and leaves each item's after at 0, so it is ready that
  // stops the flush: at 1010 with 50 seconds left, at 1060 no longer.
  ASSERT_TRUE(box.defer("x", kNow, 60));
  Script s;
  EXPECT_EQ(box.flush("x", kNow + 10, s.sender()).error(), (Failure{std::string(kRateLimited), 50}));
  EXPECT_TRUE(s.sent.empty());
  ASSERT_TRUE(box.flush("x", kNow + 60, s.sender()));
  EXPECT_EQ(s.sent, (std::vector<std::string>{"A", "C"}));
}

// The tests run as root, whom permissions do not stop: the folder is made
// read-only by a bind mount, in a mount namespace of a child of its own so
// that nothing outlives the test.
TEST(FeedbackOutbox, FailingSaveAfterASendKeepsTheReport) {
  Folder f;
  auto box = three(f);
  const std::string before = f.read();
  // The child works on its own copy of box, so its erase does not reach the parent; the file is
  // what both see.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child leaves through _exit, which skips destructors and exit handlers, so those run in the
  // parent alone.
  if (pid == 0) {
    // The root is made private first, so that the new mounts do not spread back to the parent's
    // namespace. The folder is then bound onto itself, and a remount makes it read-only, because
    // the first bind ignores MS_RDONLY.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(f.dir.path.c_str(), f.dir.path.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(nullptr, f.dir.path.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
      ::_exit(77);
    }
    Script s;
    auto got = box.flush("x", kNow, s.sender());
    // A is delivered, the save after it fails, and flush has to return before it offers C: one
    // send, not two.
    const bool expected = !got && got.error() == Failure{std::string(kStorage), std::nullopt} && s.sent.size() == 1;
    ::_exit(expected ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  // 77 is the child's sign that it could not set up the mounts, for instance without the
  // privilege; that says nothing about flush, so the test is skipped.
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace for a read-only folder";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "flush did not answer FEEDBACK_STORAGE after one send";
  // A was sent but is still first in the file, so the next command to load it would send it again:
  // a failed save can repeat a report but does not lose it.
  EXPECT_EQ(f.read(), before);
  EXPECT_EQ(queued(f.file()), (std::vector<std::string>{"x:A", "y:B", "x:C"}));
  // The failed write leaves no temporary file behind.
  EXPECT_EQ(f.names(), std::vector<std::string>{std::string(kOutboxFile)});
}

}  // namespace
}  // namespace morvalix::desktop::feedback
