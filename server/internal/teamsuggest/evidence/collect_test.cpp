/*
 * Runs the evidence collector on real git repositories built in temporary directories and checks
 * the package it returns. The first test covers the JSON form alone. The others build a repository
 * with git, call Collect through a small wrapper and compare lists, order, hashes and the notes in
 * unknowns. Several repositories sit just below or above a size or count limit, with names and
 * sizes chosen so that the cut falls at a known place. The last test sets up programs that git
 * could be led to start and checks that collecting starts none of them.
 */
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/jsonread/parse.h"
#include "common/text/text.h"
#include "server/internal/projects/hostile_repo.h"
#include "server/internal/projects/test_repo.h"
#include "server/internal/teamsuggest/evidence/evidence.h"
#include "server/internal/teamsuggest/evidence/fixture_test.h"

// g++ 12 warns about std::stop_source's own constructor (it passes *this).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace morvalix::teamsuggest::evidence {
namespace {

using namespace std::chrono_literals;
using projects::testing::git;
using projects::testing::TempDir;
using projects::testing::write_text;
using testing::build_fixture;
using testing::days_ago;
namespace fsys = std::filesystem;

std::string sha256_hex(std::string_view s) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  return text::lower_hex(d, sizeof d);
}

// Git ends its output with a newline, which would spoil a comparison with a commit id or a line
// built from a blob id.
std::string trimmed(std::string s) { return std::string(text::trim_space(s)); }

Result<Package> collect(const fsys::path& root, const Limits& limits = {}) {
  return Collect(Context::Background(), root.string(), limits);
}

std::vector<std::string> paths(const std::vector<Document>& docs) {
  std::vector<std::string> out;
  for (const auto& d : docs) out.push_back(d.path);
  return out;
}

bool has(const std::vector<std::string>& list, const std::string& item) {
  return std::ranges::find(list, item) != list.end();
}

// Stages `count` paths "f/<n>.txt", all with one blob, without writing them
// into the working tree: many tracked files cost no disk.
void stage_many(const fsys::path& dir, int count) {
  // The blob is written to the object store once, and every index entry then points at that one
  // id.
  const std::string blob = trimmed(git(dir, {"hash-object", "-w", "--stdin"}));
  std::string info;
  // Each entry is mode, blob id, tab, path. Starting the numbers at 100000 gives all names the
  // same width, so sorting by name is also sorting by number.
  for (int i = 0; i < count; ++i) info += "100644 " + blob + "\tf/" + std::to_string(100000 + i) + ".txt\n";
  write_text(dir / ".git" / "index-info", info);
  // The directory is passed as $0 of the shell script instead of being pasted into it, so its
  // characters need no quoting.
  projects::ExecRequest req{"sh", {"-c", "cd \"$0\" && git update-index --index-info < .git/index-info", dir.string()}, {}};
  // Inherited GIT_ variables such as GIT_DIR or GIT_INDEX_FILE could send the entries to another
  // repository, so they are left out.
  for (auto& e : projects::current_environment()) {
    if (!e.starts_with("GIT_")) req.env.push_back(e);
  }
  ASSERT_TRUE(projects::run_program({}, 60s, req).status);
}

TEST(PackageJSON, MembersInOrderAndEmptyLists) {
  // Every member is written even when it has nothing to say: lists as [] and languages as {}.
  EXPECT_EQ(PackageJSON(Package{}),
            R"({"fingerprint":"","head":"","files":[],"languages":{},"manifests":[],"documents":[],"units":[],)"
            R"("commands":[],"signals":[],"churn":[],"unknowns":[]})");
  Package p;
  p.fingerprint = "f";
  p.head = "unborn";
  p.files = {"a<b>.go"};
  // Given in the wrong order on purpose of the check below: the map sorts its keys, so Go is
  // written before TypeScript.
  p.languages = {{"TypeScript", 1}, {"Go", 2}};
  p.documents = {{"a.go", "s", "x & y"}};
  p.commands = {{"make build", ".", {"Makefile", 1, "build:"}}};
  p.signals = {{"test", "a_test.go"}};
  p.churn = {{"a.go", 3}};
  p.unknowns = {"history_unavailable"};
  EXPECT_EQ(PackageJSON(p),
            R"({"fingerprint":"f","head":"unborn","files":["a\u003cb\u003e.go"],"languages":{"Go":2,"TypeScript":1},)"
            R"("manifests":[],"documents":[{"path":"a.go","sha256":"s","text":"x \u0026 y"}],"units":[],)"
            R"("commands":[{"run":"make build","cwd":".","evidence":{"path":"Makefile","line":1,"quote":"build:"}}],)"
            R"("signals":[{"kind":"test","path":"a_test.go"}],"churn":[{"path":"a.go","commits":3}],)"
            R"("unknowns":["history_unavailable"]})");

  // Each text is valid JSON with one value of the wrong type, at the top, in a list or inside an
  // element, so the decoder and not the parser has to refuse it.
  for (const char* bad : {R"([])", R"({"files":3})", R"({"files":[1]})", R"({"documents":[{"path":2}]})",
                          R"({"languages":{"Go":"1"}})", R"({"churn":[{"path":"a","commits":1.5}]})"}) {
    EXPECT_FALSE(DecodePackage(*jsonread::parse(bad))) << bad;
  }
  auto empty = DecodePackage(*jsonread::parse("{}"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, Package{});
}

TEST(Collect, GathersWhatTheRepositorySays) {
  TempDir tmp;
  const fsys::path repo = tmp.path() / "repo";
  build_fixture(repo);
  auto got = collect(repo);
  ASSERT_TRUE(got) << got.error().message();
  const Package& p = *got;

  const std::string head = trimmed(git(repo, {"rev-parse", "HEAD"}));
  EXPECT_EQ(p.head, head);
  // The order is by byte value: the dot comes before capitals, and capitals before small letters.
  EXPECT_EQ(p.files, (std::vector<std::string>{".github/workflows/ci.yml", "AGENTS.md", "Makefile", "README.md", "docs/auth.md",
                                               "justfile", "package.json", "src/a.ts", "src/b.go", "web/package.json"}));
  EXPECT_EQ(p.languages, (std::map<std::string, std::int64_t>{{"Go", 1}, {"Markdown", 3}, {"TypeScript", 1}}));
  EXPECT_EQ(p.manifests, (std::vector<Document>{
                             {"package.json", sha256_hex(testing::kRootPackage), std::string(testing::kRootPackage)},
                             {"web/package.json", sha256_hex(testing::kWebPackage), std::string(testing::kWebPackage)}}));
  // Context files, then the untracked root instructions, then source by churn.
  EXPECT_EQ(paths(p.documents),
            (std::vector<std::string>{"AGENTS.md", "Makefile", "README.md", "justfile", "package.json", "web/package.json",
                                      "CLAUDE.md", "src/a.ts", "src/b.go", ".github/workflows/ci.yml"}));
  // The hash is taken over the file as it stands, while the text has its secret replaced. For such
  // a document, hashing the text again does not give sha256.
  const Document& readme = p.documents[2];
  EXPECT_EQ(readme.sha256, sha256_hex(testing::kReadme));
  EXPECT_EQ(readme.text.find("sk-ant"), std::string::npos) << readme.text;
  EXPECT_NE(readme.text.find("[REDACTED]"), std::string::npos) << readme.text;
  EXPECT_EQ(p.documents[7].text, "export const a = 3;\n");
  // The units are the directories of the manifests above, with "." for the root.
  EXPECT_EQ(p.units, (std::vector<std::string>{".", "web"}));

  // One Makefile line with two targets gives two commands that share line and quote. The quote
  // keeps the line's indentation and comma, as the package.json entries show.
  const std::vector<Command> want_commands = {
      {"just lint", ".", {"justfile", 3, "lint:"}},
      {"make build", ".", {"Makefile", 1, "build test: deps"}},
      {"make test", ".", {"Makefile", 1, "build test: deps"}},
      {"npm run build", ".", {"package.json", 5, "    \"build\": \"tsc\""}},
      {"npm run test", ".", {"package.json", 4, "    \"test\": \"jest\","}},
      {"pnpm run dev", "web", {"web/package.json", 4, "    \"dev\": \"vite\""}},
  };
  EXPECT_EQ(p.commands, want_commands);
  // One path can carry several signals: docs/auth.md is listed under auth and again under docs.
  EXPECT_EQ(p.signals, (std::vector<Signal>{
                           {"auth", "docs/auth.md"}, {"ci", ".github/workflows/ci.yml"}, {"docs", "docs/auth.md"}}));
  // Most commits first, and paths with equal counts in name order, which keeps the list the same
  // from run to run.
  EXPECT_EQ(p.churn, (std::vector<Change>{{"src/a.ts", 3},     {"src/b.go", 2},       {".github/workflows/ci.yml", 1},
                                          {"AGENTS.md", 1},    {"Makefile", 1},       {"README.md", 1},
                                          {"docs/auth.md", 1}, {"justfile", 1},       {"package.json", 1},
                                          {"web/package.json", 1}}));
  EXPECT_EQ(p.unknowns, std::vector<std::string>{});
  // The hash covers the head and then path and content hash of each manifest, with a NUL after
  // each part. The sum starts from a std::string, so each '\0' is appended as a character; a
  // literal plus '\0' on its own would be pointer arithmetic and add nothing.
  EXPECT_EQ(p.fingerprint, sha256_hex(head + '\0' + "package.json" + '\0' + sha256_hex(testing::kRootPackage) + '\0' +
                                      "web/package.json" + '\0' + sha256_hex(testing::kWebPackage) + '\0'));

  // What a job's stored input holds reads back as the same package.
  auto stored = jsonread::parse(PackageJSON(p));
  ASSERT_TRUE(stored);
  auto decoded = DecodePackage(*stored);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(*decoded, p);

  // Credentials stay out of every list.
  const std::string encoded = PackageJSON(p);
  EXPECT_EQ(encoded.find(".env.production"), std::string::npos);
  EXPECT_EQ(encoded.find(".ssh"), std::string::npos);
  EXPECT_NE(encoded.find(R"("unknowns":[])"), std::string::npos);
}

TEST(Collect, FingerprintFollowsHeadAndManifestsOnly) {
  TempDir tmp;
  const fsys::path repo = tmp.path() / "repo";
  build_fixture(repo);
  auto fingerprint = [&] {
    auto p = collect(repo);
    EXPECT_TRUE(p) << p.error().message();
    // A failed collect gives an empty string, so the helper does not read a missing value; the
    // expectation above has already marked the test as failed.
    return p ? p->fingerprint : std::string();
  };
  const std::string first = fingerprint();
  // A SHA-256 has 32 bytes, hence 64 hex digits.
  ASSERT_EQ(first.size(), 64u);

  // An uncommitted change to a source file moves neither the head nor a manifest.
  write_text(repo / "src" / "a.ts", "export const a = 4;\n");
  EXPECT_EQ(fingerprint(), first);

  // The manifest is edited but not committed, so the fingerprint must read the working tree and
  // not the last commit.
  write_text(repo / "package.json", "{\"name\":\"changed\"}\n");
  const std::string edited = fingerprint();
  EXPECT_NE(edited, first);

  git(repo, {"checkout", "-q", "--", "package.json"});
  EXPECT_EQ(fingerprint(), first);
  // With package.json restored, this commit takes in the edit to src/a.ts. The manifest is the
  // same as at the start, so the new fingerprint comes from the head alone.
  git(repo, {"commit", "-q", "-a", "-m", "four"}, days_ago(1));
  const std::string committed = fingerprint();
  EXPECT_NE(committed, first);
  EXPECT_NE(committed, edited);
}

TEST(Collect, RepositoryWithoutCommits) {
  TempDir tmp;
  git(tmp.path(), {"init", "-q"});
  write_text(tmp.path() / "go.mod", "module x\n");
  // The file is staged but not committed: it is tracked, and there is still no commit for the head
  // to name.
  git(tmp.path(), {"add", "go.mod"});
  auto p = collect(tmp.path());
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->head, "unborn");
  EXPECT_TRUE(has(p->unknowns, "history_unavailable"));
  EXPECT_TRUE(p->churn.empty());
  // "unborn" takes the place of the commit id in the same formula, so a repository without commits
  // still has a fingerprint that follows its manifests.
  EXPECT_EQ(p->fingerprint,
            sha256_hex(std::string("unborn") + '\0' + "go.mod" + '\0' + sha256_hex("module x\n") + '\0'));
}

TEST(Collect, FailsOutsideARepository) {
  TempDir tmp;
  write_text(tmp.path() / "README.md", "hi\n");
  EXPECT_FALSE(collect(tmp.path()));
  EXPECT_FALSE(collect(tmp.path() / "missing"));

  // The directory becomes a repository first, so the failure below can be put down to the
  // cancelled context.
  git(tmp.path(), {"init", "-q"});
  auto [ctx, cancel] = Context::Background().with_cancel();
  cancel();
  auto cancelled = Collect(ctx, tmp.str());
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().is(ErrCanceled));
}

TEST(Collect, ChurnCountsHalfAYear) {
  TempDir tmp;
  git(tmp.path(), {"init", "-q"});
  write_text(tmp.path() / "old.go", "1\n");
  write_text(tmp.path() / "both.go", "1\n");
  git(tmp.path(), {"add", "."});
  // This commit lies outside the counted period; the ones 100 and 5 days back lie inside. So
  // new.go counts two commits, both.go one of its two, and old.go none.
  git(tmp.path(), {"commit", "-q", "-m", "old"}, days_ago(200));
  write_text(tmp.path() / "both.go", "2\n");
  write_text(tmp.path() / "new.go", "2\n");
  // Tracked and committed within the period, yet the file appears neither in the churn nor among
  // the documents below.
  write_text(tmp.path() / ".envrc", "x\n");
  git(tmp.path(), {"add", "."});
  git(tmp.path(), {"commit", "-q", "-m", "recent"}, days_ago(100));
  write_text(tmp.path() / "new.go", "3\n");
  git(tmp.path(), {"commit", "-q", "-a", "-m", "latest"}, days_ago(5));
  auto p = collect(tmp.path());
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->churn, (std::vector<Change>{{"new.go", 2}, {"both.go", 1}}));
  // Source snapshots take the most changed first.
  EXPECT_EQ(paths(p->documents), (std::vector<std::string>{"new.go", "both.go", "old.go"}));
}

TEST(Collect, ShortfallsBecomeUnknowns) {
  {
    SCOPED_TRACE("a README over the file limit");
    TempDir tmp;
    git(tmp.path(), {"init", "-q"});
    // Nothing is committed here, which is why history_unavailable stands next to the note on the
    // file. The README keeps its place in files although its content is left out.
    write_text(tmp.path() / "README.md", std::string(70000, 'r'));
    git(tmp.path(), {"add", "."});
    auto p = collect(tmp.path());
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(p->unknowns, (std::vector<std::string>{"file_unavailable:README.md", "history_unavailable"}));
    EXPECT_TRUE(p->documents.empty());
    EXPECT_EQ(p->files, std::vector<std::string>{"README.md"});
  }
  {
    SCOPED_TRACE("16,001 tracked files");
    TempDir tmp;
    git(tmp.path(), {"init", "-q"});
    stage_many(tmp.path(), 16001);
    auto p = collect(tmp.path());
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(p->files.size(), kMaxFiles);
    // The last of the first 16,000 names is 100000 + 15999. The file dropped is f/116000.txt, so
    // the list is cut at the end and not at random.
    EXPECT_EQ(p->files.back(), "f/115999.txt");
    EXPECT_TRUE(has(p->unknowns, "file_list_truncated"));
  }
  {
    SCOPED_TRACE("16,000 tracked files");
    TempDir tmp;
    git(tmp.path(), {"init", "-q"});
    // Exactly at the limit the list is complete, so there must be no note about a cut.
    stage_many(tmp.path(), 16000);
    auto p = collect(tmp.path());
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(p->files.size(), kMaxFiles);
    EXPECT_FALSE(has(p->unknowns, "file_list_truncated"));
  }
  {
    SCOPED_TRACE("context files past 512 KiB; a manifest counts all the same");
    TempDir tmp;
    git(tmp.path(), {"init", "-q"});
    // Eight files of 60,000 bytes make 480,000, which fits into 524,288. The manifest, sorted last
    // under z, would bring the sum past 540,000 and is the one left out of the documents.
    for (int i = 1; i <= 8; ++i) write_text(tmp.path() / "r" / ("README" + std::to_string(i)), std::string(60000, 'r'));
    const std::string big_manifest = "{\"name\":\"z\",\"description\":\"" + std::string(60000, 'z') + "\"}";
    write_text(tmp.path() / "z" / "package.json", big_manifest);
    git(tmp.path(), {"add", "."});
    git(tmp.path(), {"commit", "-q", "-m", "docs"}, days_ago(1));
    auto p = collect(tmp.path());
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(p->unknowns, std::vector<std::string>{"context_budget:z/package.json"});
    EXPECT_EQ(p->documents.size(), 8u);
    // The manifest missed the context budget but is still listed with the manifests, and its
    // directory still counts as a unit.
    EXPECT_EQ(paths(p->manifests), std::vector<std::string>{"z/package.json"});
    EXPECT_EQ(p->units, std::vector<std::string>{"z"});
  }
  struct SourceCase {
    std::string name;
    int files;
    std::size_t size;
    std::size_t taken;
    bool truncated;
  };
  // Two limits are tried: 48 files, and 262,144 bytes in all. Four files of 60,000 bytes make
  // 240,000 and fit; a fifth would make 300,000, so four are taken and the cut is noted.
  const SourceCase sources[] = {
      {"48 source files", 48, 10, 48, false},
      {"49 source files", 49, 10, 48, true},
      {"more than 256 KiB of source", 5, 60000, 4, true},
  };
  for (const auto& c : sources) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    git(tmp.path(), {"init", "-q"});
    // Three-digit numbers keep the names in order, and the small size of the first two cases keeps
    // the byte limit out of play.
    for (int i = 0; i < c.files; ++i) write_text(tmp.path() / ("s" + std::to_string(100 + i) + ".go"), std::string(c.size, 'g'));
    git(tmp.path(), {"add", "."});
    git(tmp.path(), {"commit", "-q", "-m", "src"}, days_ago(1));
    auto p = collect(tmp.path());
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(p->documents.size(), c.taken);
    EXPECT_EQ(has(p->unknowns, "source_context_truncated"), c.truncated);
  }
}

TEST(Collect, OutputBounds) {
  TempDir tmp;
  git(tmp.path(), {"init", "-q"});
  stage_many(tmp.path(), 2000);
  // The same repository passes with the default limits, so the failure below is due to the lowered
  // one.
  ASSERT_TRUE(collect(tmp.path()));
  // 2,000 paths of 12 bytes and their NULs pass 4 KiB by far.
  auto over = collect(tmp.path(), Limits{.git_output = 4096});
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().is(ErrGitLimit)) << over.error().message();

  // Manifests count outside the context budget, so enough of them pass 2 MiB.
  TempDir big;
  git(big.path(), {"init", "-q"});
  // Forty manifests of a little over 60,000 bytes make more than 2,400,000, past the 2,097,152 of
  // 2 MiB. Each is small enough to be taken on its own.
  for (int i = 0; i < 40; ++i) {
    write_text(big.path() / ("p" + std::to_string(i)) / "package.json",
               "{\"name\":\"p\",\"description\":\"" + std::string(60000, 'd') + "\"}");
  }
  git(big.path(), {"add", "."});
  auto large = collect(big.path());
  ASSERT_FALSE(large);
  EXPECT_TRUE(large.error().is(ErrPackageLimit)) << large.error().message();
}

// Points HOME at another directory for the length of a scope. The environment belongs to the whole
// process, so it must not be used while another thread reads it.
class HomeAt {
 public:
  // The old value is copied into a string before setenv runs, because the pointer from getenv may
  // not outlive that change.
  explicit HomeAt(const fsys::path& home) : old_(std::getenv("HOME") ? std::getenv("HOME") : "") {
    ::setenv("HOME", home.c_str(), 1);
  }
  ~HomeAt() { ::setenv("HOME", old_.c_str(), 1); }

 private:
  std::string old_;
};

TEST(Collect, RunsNothingTheRepositoryNames) {
  {
    SCOPED_TRACE("a clean filter on every file");
    TempDir tmp;
    const fsys::path repo = tmp.path() / "repo";
    build_fixture(repo);
    const fsys::path marker = tmp.path() / "marker";
    write_text(repo / ".gitattributes", "* filter=x\n");
    // The filter leaves a marker file as its trace and passes the content on through cat, so git
    // itself would see nothing wrong.
    git(repo, {"config", "filter.x.clean", "sh -c 'touch " + marker.string() + "; cat'"});
    // Changed after the commit, so that anything refreshing the index would
    // have to run the filter on it.
    write_text(repo / "src" / "a.ts", "export const a = 5;\n");
    auto p = collect(repo);
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_FALSE(fsys::exists(marker));
    // The same git, run plainly, does run it.
    git(repo, {"add", "src/a.ts"});
    // Without this check a filter that was set up wrongly would also leave no marker, and the
    // expectation above would prove nothing.
    EXPECT_TRUE(fsys::exists(marker));
  }
  {
    SCOPED_TRACE("a checkout naming a program for every key");
    TempDir tmp;
    projects::testing::HostileRepo hostile(tmp.path(), tmp.path() / "work");
    write_text(hostile.work / "a.txt", "one\nmine\n");
    // Declared after hostile and so destroyed before it: HOME is put back while the directory it
    // pointed to still exists.
    HomeAt at(hostile.home);
    auto p = collect(hostile.work);
    ASSERT_TRUE(p) << p.error().message();
    // The collector has to do its work here and not just give up early, or an empty list of
    // started programs would say little.
    EXPECT_TRUE(has(p->files, "a.txt"));
    EXPECT_EQ(hostile.ran(), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace morvalix::teamsuggest::evidence
