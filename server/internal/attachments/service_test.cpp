/*
 * Tests the attachment service, Load and Apply with an in-memory store and a real temporary
 * folder. The fake store holds the records while uploads write actual files, so a test can compare
 * the two sides after a success, a refusal or a failure. Tests reach into the fake's maps and
 * flags to set up states that the service would not produce by itself. Load and Apply need no
 * folder and are called directly.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <set>

#include "server/internal/attachments/attachments.h"
#include "server/internal/projects/test_repo.h"

namespace morvalix::attachments {
namespace {

namespace stdfs = std::filesystem;
using projects::testing::TempDir;

// The thread store in memory: threads, rows, and failures to inject.
class FakeStore : public Store, public Reader {
 public:
  std::set<std::string> threads{"T1", "T2"};
  std::map<std::string, attachments::Attachment> rows;
  bool fail_put = false;
  // The ids of the latest Attachments call, kept so a test can see what Load asked for.
  std::vector<std::string> last_ids;

  Result<void> Target(const Context&, const std::string& thread_id) override {
    if (!threads.contains(thread_id)) return fail(ErrThreadNotFound);
    return {};
  }
  Result<void> PutAttachment(const Context&, const attachments::Attachment& a) override {
    // Same error as a thread that is gone, as if it had been deleted after Target succeeded.
    if (fail_put) return fail(ErrThreadNotFound);
    // Replaces an existing row, so the fake itself does not guard against a repeated id.
    rows[a.id] = a;
    return {};
  }
  Result<attachments::Attachment> Attachment(const Context&, const std::string& id) override {
    auto it = rows.find(id);
    if (it == rows.end()) return fail(ErrAttachmentNotFound);
    return it->second;
  }
  Result<attachments::Attachment> DeleteAttachment(const Context& ctx, const std::string& id) override {
    auto rec = Attachment(ctx, id);
    if (!rec) return rec;
    if (rec->sent) return fail(ErrAttachmentSent);
    rows.erase(id);
    // rec is a copy taken before the erase, so the service still learns the thread and id it needs
    // to unlink the file.
    return rec;
  }
  Result<std::vector<attachments::Attachment>> Attachments(const Context&, const std::vector<std::string>& ids) override {
    last_ids = ids;
    std::vector<attachments::Attachment> out;
    // Returns rows in the order asked and skips unknown ids without an error, so Load has to
    // notice by itself that some are missing.
    for (const auto& id : ids) {
      if (auto it = rows.find(id); it != rows.end()) out.push_back(it->second);
    }
    return out;
  }
};

// Members are initialised in this order: folder needs tmp, and the service needs folder and store.
// The id function captures this, so a Fixture must stay where it was built.
struct Fixture {
  TempDir tmp;
  // Neither level exists yet, so the first accepted upload has to create both.
  stdfs::path folder = tmp.path() / "data" / "attachments";
  FakeStore store;
  int next = 0;
  std::string fixed_id;  // when set, every upload draws this id
  // Without a fixed id the draws are A1, A2 and so on.
  Service service{folder, store, [this] { return fixed_id.empty() ? "A" + std::to_string(++next) : fixed_id; }};
};

// A file that cannot be opened reads as an empty string, so comparing with non-empty content also
// proves that the file exists.
std::string read(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// lstat reports on a link itself and not its target; the mask drops the file type bits and keeps
// the permissions.
mode_t mode_of(const stdfs::path& p) {
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(Upload, StoresFileAndRecord) {
  Fixture fx;
  auto ref = fx.service.Upload({}, {"T1", "notes.md", "text/markdown; charset=utf-8", "# hi\n"});
  ASSERT_TRUE(ref) << ref.error().message();
  // The charset parameter is gone from the type, and the size 5 counts the line break.
  EXPECT_EQ(*ref, (AttachmentRef{"A1", "notes.md", "text/markdown", 5, "text"}));
  json::Writer w;
  write_json(w, *ref);
  EXPECT_EQ(w.str(), R"({"id":"A1","name":"notes.md","mime":"text/markdown","size":5,"kind":"text"})");

  auto file = fx.folder / "T1" / "A1";
  EXPECT_EQ(read(file), "# hi\n");
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(fx.folder / "T1"), 0700u);
  EXPECT_EQ(mode_of(fx.folder), 0700u);
  auto rec = fx.service.Get({}, "A1");
  ASSERT_TRUE(rec);
  EXPECT_EQ(*rec, (attachments::Attachment{"A1", "notes.md", "text/markdown", 5, "text", "T1", file.string(), false}));
}

TEST(Upload, RefusalsLeaveNothingBehind) {
  Fixture fx;
  struct Case {
    std::string name;
    attachments::Upload up;
    const Sentinel* want;
  };
  // Registered in the fake so that Target accepts them; the refusal must then come from the
  // service's own check of the path element.
  fx.store.threads.insert("../T1");
  fx.store.threads.insert("a/b");
  const Case cases[] = {
      {"unknown thread", {"T9", "x.txt", "", "x"}, &ErrThreadNotFound},
      {"thread id leaving the folder", {"../T1", "x.txt", "", "x"}, &ErrThreadNotFound},
      {"thread id with a folder", {"a/b", "x.txt", "", "x"}, &ErrThreadNotFound},
      {"unsupported content", {"T1", "x.bin", "", std::string("\0\1", 2)}, &ErrUnsupported},
      {"too large", {"T1", "x.txt", "", std::string(kTextLimit + 1, 'a')}, &ErrTooLarge},
  };
  for (const auto& c : cases) {
    auto r = fx.service.Upload({}, c.up);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().is(*c.want)) << c.name << ": " << r.error().message();
  }
  // The thread and content checks come before any folder is made, so even the attachments folder
  // is absent.
  EXPECT_FALSE(stdfs::exists(fx.folder));
  // Where "../T1" would have led from the attachments folder.
  EXPECT_FALSE(stdfs::exists(fx.tmp.path() / "data" / "T1"));
  EXPECT_TRUE(fx.store.rows.empty());

  // The store refuses the record (thread deleted meanwhile): the file goes again.
  fx.store.fail_put = true;
  auto r = fx.service.Upload({}, {"T1", "x.txt", "", "x"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrThreadNotFound));
  // The upload had already made the thread folder, which stays; the file in it was unlinked.
  EXPECT_TRUE(stdfs::is_empty(fx.folder / "T1"));
}

TEST(Upload, SameIdTwiceDoesNotOverwrite) {
  Fixture fx;
  fx.fixed_id = "SAME";
  ASSERT_TRUE(fx.service.Upload({}, {"T1", "a.txt", "", "first"}));
  // The exclusive create fails before the store is called and before there is anything to discard,
  // so both the first file and its row survive.
  auto r = fx.service.Upload({}, {"T1", "b.txt", "", "second"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("attachment file: ")) << r.error().message();
  EXPECT_EQ(read(fx.folder / "T1" / "SAME"), "first");
  EXPECT_EQ(fx.store.rows.at("SAME").name, "a.txt");
}

TEST(Upload, LinkedThreadFolderIsNotFollowed) {
  Fixture fx;
  auto elsewhere = fx.tmp.path() / "elsewhere";
  stdfs::create_directories(elsewhere);
  stdfs::create_directories(fx.folder);
  // mkdirat finds the name taken and the service accepts that; it is the open without following
  // links that then fails.
  stdfs::create_directory_symlink(elsewhere, fx.folder / "T1");
  auto r = fx.service.Upload({}, {"T1", "a.txt", "", "x"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("attachment dir: ")) << r.error().message();
  EXPECT_TRUE(stdfs::is_empty(elsewhere));
}

TEST(Delete, RemovesUnsentOnly) {
  Fixture fx;
  ASSERT_TRUE(fx.service.Upload({}, {"T1", "a.txt", "", "a"}));
  ASSERT_TRUE(fx.service.Upload({}, {"T1", "b.txt", "", "b"}));
  // Set directly in the row, as no run exists here to carry the file.
  fx.store.rows.at("A2").sent = true;

  ASSERT_TRUE(fx.service.Delete({}, "A1"));
  EXPECT_FALSE(stdfs::exists(fx.folder / "T1" / "A1"));
  auto gone = fx.service.Get({}, "A1");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().is(ErrAttachmentNotFound));

  auto sent = fx.service.Delete({}, "A2");
  ASSERT_FALSE(sent);
  EXPECT_TRUE(sent.error().is(ErrAttachmentSent));
  EXPECT_TRUE(stdfs::exists(fx.folder / "T1" / "A2"));

  // A record whose stored path points elsewhere cannot remove that file.
  auto victim = fx.tmp.path() / "victim";
  projects::testing::write_text(victim, "keep");
  // Put straight into the map because Upload builds the path itself and would not store a foreign
  // one.
  fx.store.rows["A9"] = {"A9", "v", "text/plain", 4, "text", "T1", victim.string(), false};
  // The service looks for A9 under the T1 folder, finds no such file and still reports success,
  // since a file already gone is no failure.
  ASSERT_TRUE(fx.service.Delete({}, "A9"));
  EXPECT_TRUE(stdfs::exists(victim));
}

TEST(Load, CountsOwnershipAndLimits) {
  FakeStore store;
  // Fills in a row with the fields that matter here: owner, size and kind. Name, type and path are
  // fillers.
  auto row = [&](std::string id, std::string thread, std::int64_t size, std::string kind) {
    store.rows[id] = {id, id + ".x", "m", size, kind, thread, "/f/" + id, false};
  };
  row("a", "T1", 10, "text");
  // Exactly at the image limit, which must still load.
  row("b", "T1", kImageLimit, "image");
  row("c", "T2", 10, "text");
  row("zero", "T1", 0, "text");
  row("big", "T1", kTextLimit + 1, "text");
  // limit() gives 0 for a kind it does not know, so 10 bytes are already too many.
  row("odd", "T1", 10, "video");

  struct Case {
    std::vector<std::string> ids;
    const Sentinel* want;  // null: success
    std::vector<std::string> got;
  };
  // The count applies to the ids as given, before duplicates are dropped: eleven times "a" is
  // refused, ten times "a" loads one file. A missing id and one owned by T2 give the same error,
  // and an empty file is reported as too large.
  const Case cases[] = {
      {{}, nullptr, {}},
      {{"b", "a", "b"}, nullptr, {"a", "b"}},
      {std::vector<std::string>(11, "a"), &ErrInvalid, {}},
      {std::vector<std::string>(10, "a"), nullptr, {"a"}},
      {{"a", "missing"}, &ErrInvalid, {}},
      {{"a", "c"}, &ErrInvalid, {}},
      {{"zero"}, &ErrTooLarge, {}},
      {{"big"}, &ErrTooLarge, {}},
      {{"odd"}, &ErrTooLarge, {}},
  };
  for (const auto& c : cases) {
    auto r = Load({}, store, "T1", c.ids);
    if (c.want != nullptr) {
      ASSERT_FALSE(r) << c.ids.size();
      EXPECT_TRUE(r.error().is(*c.want)) << r.error().message();
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    std::vector<std::string> ids;
    for (const auto& a : *r) ids.push_back(a.id);
    EXPECT_EQ(ids, c.got);
  }
  // Load sorts the ids and removes duplicates before it asks the store, so three ids become two.
  Load({}, store, "T1", {"b", "a", "b"});
  EXPECT_EQ(store.last_ids, (std::vector<std::string>{"a", "b"}));
}

TEST(Apply, ImageOnlyProviderListsOtherFiles) {
  const std::vector<attachments::Attachment> records = {
      {"i1", "shot.png", "image/png", 100, "image", "T1", "/att/T1/i1", false},
      {"p1", "spec\n\tv2  final.pdf", "application/pdf", 200, "pdf", "T1", "/att/T1/p1", false},
      {"t1", " notes.txt ", "text/plain", 5, "text", "T1", "/att/T1/t1", false},
  };
  std::string text = "Review this.";
  std::vector<RunAttachment> attached;
  // With images alone accepted, the PDF and the text file must go into the prompt.
  auto deliveries = Apply(records, {"image"}, text, attached);
  EXPECT_EQ(attached, (std::vector<RunAttachment>{{"/att/T1/i1", "shot.png", "image/png", "image"}}));
  // The line break, tab and double blank in the PDF's name each fold to one blank, and the blanks
  // around notes.txt vanish, so each file takes a single line.
  EXPECT_EQ(text,
            "Review this."
            "\nAttached file (not viewable by this engine): spec v2 final.pdf (application/pdf) — /att/T1/p1"
            "\nAttached file (not viewable by this engine): notes.txt (text/plain) — /att/T1/t1");
  ASSERT_EQ(deliveries.size(), 3u);
  json::Writer w;
  w.begin_array();
  for (const auto& d : deliveries) write_json(w, d);
  w.end_array();
  // The records keep the names unfolded, with the line break and tab escaped by the JSON writer.
  EXPECT_EQ(w.str(),
            R"([{"id":"i1","name":"shot.png","mime":"image/png","size":100,"kind":"image","delivery":"attached","path":"/att/T1/i1"},)"
            R"({"id":"p1","name":"spec\n\tv2  final.pdf","mime":"application/pdf","size":200,"kind":"pdf","delivery":"listed_as_path","path":"/att/T1/p1"},)"
            R"({"id":"t1","name":" notes.txt ","mime":"text/plain","size":5,"kind":"text","delivery":"listed_as_path","path":"/att/T1/t1"}])");
  json::Writer rw;
  write_json(rw, attached[0]);
  // This form carries the path but neither id nor size.
  EXPECT_EQ(rw.str(), R"({"path":"/att/T1/i1","name":"shot.png","mime":"image/png","kind":"image"})");
}

}  // namespace
}  // namespace morvalix::attachments
