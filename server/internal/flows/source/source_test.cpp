/*
 * Loading is exercised against real temporary project folders, with real links, a FIFO and a count
 * of open descriptors. A typical test writes files, calls Load, and then checks either the
 * refusal's file and position or the returned name, text and view. Refusals are paired with a case
 * that loads in several tests, so that a broken setup cannot pass for a correct refusal. Several
 * tests go on using the view after Close, because the main file must survive it while subflows
 * must not. The descriptor count reads /proc, so it needs Linux.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "server/internal/flows/source/source.h"

namespace morvalix::flows::source {
namespace {

namespace fsys = std::filesystem;

// A project folder with a tests folder in it, removed afterwards.
class Project {
 public:
  // mkdtemp writes the generated name over the X characters in place, so the template has to be a
  // mutable string. The tests folder is created at once; a test that wants a link there must
  // remove it first.
  Project() {
    std::string tmpl = (fsys::temp_directory_path() / "morvalix-flows-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
    root_ = tmpl;
    fsys::create_directories(tests());
  }
  ~Project() {
    std::error_code ec;
    // The error_code overload reports a failed removal through ec, where a throw from a destructor
    // would end the process.
    fsys::remove_all(root_, ec);
  }
  const fsys::path& root() const { return root_; }
  fsys::path tests() const { return root_ / ".halvorek" / "tests"; }
  // Creates missing parent folders and replaces an existing file, which the lazy-open test uses to
  // change files after loading.
  void write(const fsys::path& rel, std::string_view text) const {
    const fsys::path p = root_ / rel;
    fsys::create_directories(p.parent_path());
    // The temporary stream is flushed and closed at the end of the statement, so a following Load
    // sees the whole text.
    std::ofstream(p, std::ios::binary) << text;
  }

 private:
  fsys::path root_;
};

constexpr std::string_view kFlow = "version: 1\nname: Login\napp: {web: http://localhost:3000}\nsteps: [{launch: {}}]\n";

Input file_input(std::string path) {
  Input in;
  in.path = std::move(path);
  return in;
}

// file is the path the error must carry, empty for inline text; name only labels a failure. A
// failed ASSERT leaves this helper alone, so the calling test carries on with its next case.
void expect_refused(const Result<Source>& got, std::string_view file, std::string_view name) {
  ASSERT_FALSE(got) << name;
  EXPECT_TRUE(got.error().is(flowfile::ErrSchemaInvalid)) << name << ": " << got.error().message();
  const flowfile::Error* e = flowfile::as_error(got.error());
  ASSERT_NE(e, nullptr) << name;
  EXPECT_EQ(e->file, file) << name;
  EXPECT_EQ(std::pair(e->line, e->column), std::pair(1, 1)) << name;
}

// The iterator itself holds a descriptor while counting. It adds the same one to each call, so
// only differences between two counts mean anything.
std::size_t open_descriptors() {
  return static_cast<std::size_t>(std::distance(fsys::directory_iterator("/proc/self/fd"), fsys::directory_iterator{}));
}

TEST(FlowSource, PathAndTextAreOneOrTheOther) {
  Project p;
  p.write(".halvorek/tests/login.yaml", kFlow);
  // Each half would load by itself, so the refusal can only come from giving both.
  Input both = file_input(".halvorek/tests/login.yaml");
  both.yaml = std::string(kFlow);
  expect_refused(Load(Context(), p.root(), both), ".halvorek/tests/login.yaml", "both");
  expect_refused(Load(Context(), p.root(), Input{}), "", "neither");
}

TEST(FlowSource, PathsOutsideTheTestsFolderOrNotYAMLAreRefused) {
  Project p;
  // These files exist, so their refusal comes from the rules on names and not from a missing file.
  p.write("src/main.cpp", "int main() {}\n");
  p.write(".halvorek/x.yaml", kFlow);
  p.write(".halvorek/tests/a.yml", kFlow);
  p.write(".halvorek/tests/a.YAML", kFlow);
  p.write(".halvorek/tests/login.yaml", kFlow);
  fsys::create_directories(p.tests() / "folder.yaml");
  // The cases fail at different stages. The prefix test stops "src/main.cpp", the leading slash
  // and "testsx"; valid_path stops "..", ".", empty elements and the NUL; yaml_name stops "a.yml"
  // and "a.YAML". Only the missing file and the folder get as far as being opened. The NUL case
  // ends in ".yaml", yet a system call would see just the existing login.yaml.
  const std::vector<std::string> paths = {
           "src/main.cpp",
           ".halvorek/tests/../x.yaml",
           ".halvorek/tests/a.yml",
           ".halvorek/tests/a.YAML",
           ".halvorek/tests/",
           ".halvorek/tests/./login.yaml",
           ".halvorek/tests//login.yaml",
           ".halvorek/tests/login.yaml/",
           "/.halvorek/tests/login.yaml",
           ".halvorek/testsx/login.yaml",
           ".halvorek/tests/missing.yaml",
           ".halvorek/tests/folder.yaml",
           std::string(".halvorek/tests/login.yaml") + '\0' + "x.yaml",
       };
  for (const auto& path : paths) {
    expect_refused(Load(Context(), p.root(), file_input(path)), path, path);
  }
  // Shows that the same project does load a proper path, and that file loses the tests folder
  // prefix.
  auto ok = Load(Context(), p.root(), file_input(".halvorek/tests/login.yaml"));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->file, "login.yaml");
  EXPECT_EQ(ok->raw, kFlow);
}

TEST(FlowSource, LinksAreFollowedOnlyWhileTheyStayInTheTestsFolder) {
  Project p;
  p.write(".halvorek/tests/auth/login.yaml", kFlow);
  p.write("docs/flow.yaml", kFlow);
  Project outside;
  outside.write("flow.yaml", kFlow);
  fsys::create_symlink("auth/login.yaml", p.tests() / "current.yaml");
  // Two levels up from the tests folder is the project root, so this target lies in the project
  // but outside the tests folder. The boundary for files is the tests folder, not the project.
  fsys::create_symlink("../../docs/flow.yaml", p.tests() / "docs.yaml");
  fsys::create_symlink(p.root() / "docs/flow.yaml", p.tests() / "absolute.yaml");
  fsys::create_symlink(outside.root() / "flow.yaml", p.tests() / "away.yaml");

  auto inside = Load(Context(), p.root(), file_input(".halvorek/tests/current.yaml"));
  ASSERT_TRUE(inside) << inside.error().message();
  EXPECT_EQ(inside->raw, kFlow);
  // The name stays that of the link, not of its target "auth/login.yaml".
  EXPECT_EQ(inside->file, "current.yaml");
  for (const char* path : {".halvorek/tests/docs.yaml", ".halvorek/tests/absolute.yaml", ".halvorek/tests/away.yaml"}) {
    expect_refused(Load(Context(), p.root(), file_input(path)), path, path);
  }
  ASSERT_TRUE(inside->fs);
  // The view has to enforce the same confinement, since subflow names never pass through Load.
  for (const char* name : {"docs.yaml", "absolute.yaml", "away.yaml"}) {
    EXPECT_FALSE(inside->fs->Open(name)) << name;
  }

  // The tests folder may itself be a link, as long as it stays in the project.
  Project shared;
  shared.write("qa/tests/login.yaml", kFlow);
  // remove deletes a folder only when it is empty, as the constructor left it. The link target
  // that follows is resolved from ".halvorek", giving "qa/tests" in the project.
  fsys::remove(shared.tests());
  fsys::create_symlink("../qa/tests", shared.tests());
  EXPECT_TRUE(Load(Context(), shared.root(), file_input(".halvorek/tests/login.yaml")));
  Project escaping;
  fsys::remove(escaping.tests());
  // The target is a real tests folder holding auth/login.yaml, so the only ground for refusal is
  // that the link leaves the project.
  fsys::create_symlink(p.tests(), escaping.tests());
  expect_refused(Load(Context(), escaping.root(), file_input(".halvorek/tests/auth/login.yaml")),
                 ".halvorek/tests/auth/login.yaml", "a tests folder linked out of the project");
}

TEST(FlowSource, OneMebibyteIsTheMostAFlowHolds) {
  Project p;
  // kMaxBytes is 1 << 20, or 1048576 bytes. The larger files hold 1048577, which is exactly as
  // much as one read takes in, so the size comparison can tell the two apart.
  const std::string most(kMaxBytes, '#');
  p.write(".halvorek/tests/most.yaml", most);
  p.write(".halvorek/tests/over.yaml", most + "#");
  p.write(".halvorek/tests/sub/most.yaml", most);
  p.write(".halvorek/tests/sub/over.yaml", most + "#");

  auto loaded = Load(Context(), p.root(), file_input(".halvorek/tests/most.yaml"));
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->raw.size(), kMaxBytes);
  expect_refused(Load(Context(), p.root(), file_input(".halvorek/tests/over.yaml")), ".halvorek/tests/over.yaml",
                 "a file one byte over");

  Input text;
  text.yaml = most;
  auto inline_most = Load(Context(), p.root(), text);
  ASSERT_TRUE(inline_most) << inline_most.error().message();
  EXPECT_EQ(inline_most->raw.size(), kMaxBytes);
  text.yaml += "#";
  expect_refused(Load(Context(), p.root(), text), "", "inline text one byte over");

  auto sub = loaded->fs->Open("sub/most.yaml");
  ASSERT_TRUE(sub) << sub.error().message();
  EXPECT_EQ(sub->size(), kMaxBytes);
  auto over = loaded->fs->Open("sub/over.yaml");
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().is(flowfile::ErrSchemaInvalid));
  ASSERT_NE(flowfile::as_error(over.error()), nullptr);
  // The view reports the name it was asked for, relative to the tests folder, where Load reports
  // the whole requested path.
  EXPECT_EQ(flowfile::as_error(over.error())->file, "sub/over.yaml");
}

TEST(FlowSource, InlineTextIsTheOnlyFileOfItsView) {
  Project p;
  p.write(".halvorek/tests/other.yaml", kFlow);
  Input in;
  in.yaml = std::string(kFlow);
  auto got = Load(Context(), p.root(), in);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->file, "inline.yaml");
  EXPECT_EQ(got->raw, kFlow);
  // Inline text opens no folder, so there is nothing for Close to release.
  EXPECT_FALSE(got->tests);
  auto self = got->fs->Open("inline.yaml");
  ASSERT_TRUE(self);
  EXPECT_EQ(*self, kFlow);
  // The first name exists in the project's tests folder, which shows that the inline view does not
  // fall back to disk.
  for (const char* name : {"other.yaml", ".halvorek/tests/other.yaml"}) {
    auto other = got->fs->Open(name);
    ASSERT_FALSE(other) << name;
    EXPECT_TRUE(other.error().is(ErrNotExist)) << other.error().message();
  }
  got->Close();
  EXPECT_TRUE(got->fs->Open("inline.yaml"));
}

TEST(FlowSource, SubflowsOpenLazilyFromTheTestsFolder) {
  Project p;
  p.write(".halvorek/tests/main.yaml", kFlow);
  p.write(".halvorek/tests/auth/login.yaml", "login\n");
  p.write(".halvorek/tests/notes.txt", "notes\n");
  p.write(".halvorek/secret.yaml", "secret\n");
  auto got = Load(Context(), p.root(), file_input(".halvorek/tests/main.yaml"));
  ASSERT_TRUE(got) << got.error().message();

  // Written after the load: the main file is served as it was read, a
  // subflow as it is when the run step reaches it.
  p.write(".halvorek/tests/main.yaml", "changed\n");
  p.write(".halvorek/tests/auth/login.yaml", "login again\n");
  auto main = got->fs->Open("main.yaml");
  ASSERT_TRUE(main);
  EXPECT_EQ(*main, kFlow);
  auto login = got->fs->Open("auth/login.yaml");
  ASSERT_TRUE(login) << login.error().message();
  EXPECT_EQ(*login, "login again\n");

  auto notes = got->fs->Open("notes.txt");
  ASSERT_FALSE(notes);
  EXPECT_TRUE(notes.error().is(flowfile::ErrSchemaInvalid));
  ASSERT_NE(flowfile::as_error(notes.error()), nullptr);
  EXPECT_EQ(flowfile::as_error(notes.error())->file, "notes.txt");
  EXPECT_EQ(flowfile::as_error(notes.error())->line, 1);
  // Each name breaks a different condition: climbing out, a ".." that would still land on a real
  // file, an empty first element, no such file, and a folder without the ".yaml" ending.
  for (const char* name : {"../secret.yaml", "auth/../main.yaml", "/etc/x.yaml", "missing.yaml", "auth"}) {
    auto bad = got->fs->Open(name);
    EXPECT_FALSE(bad) << name;
  }

  got->Close();
  auto closed = got->fs->Open("auth/login.yaml");
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().is(ErrClosed)) << closed.error().message();
  // Served from memory, so it opens even though the folder is closed. The second Close below must
  // be harmless.
  EXPECT_TRUE(got->fs->Open("main.yaml"));
  got->Close();
}

TEST(FlowSource, TheProjectFolderIsClosedAndTheTestsFolderHeldUntilClose) {
  Project p;
  p.write(".halvorek/tests/login.yaml", kFlow);
  // Taken after the project is written, so setup does not count towards the difference.
  const std::size_t before = open_descriptors();
  {
    auto got = Load(Context(), p.root(), file_input(".halvorek/tests/login.yaml"));
    ASSERT_TRUE(got);
    // The one extra descriptor is the tests folder; those of the project folder and the flow file
    // are already closed.
    EXPECT_EQ(open_descriptors(), before + 1);
    got->Close();
    // Checked while got is still alive, so it is Close that released the descriptor and not the
    // destructor.
    EXPECT_EQ(open_descriptors(), before);
  }
  // This load gets as far as opening both folders before the file is found missing, so it covers
  // release on the failure path.
  EXPECT_FALSE(Load(Context(), p.root(), file_input(".halvorek/tests/missing.yaml")));
  EXPECT_EQ(open_descriptors(), before);
}

TEST(FlowSource, AFIFONamedLikeAFlowIsRefusedAtOnce) {
  Project p;
  p.write(".halvorek/tests/main.yaml", kFlow);
  const fsys::path fifo = p.tests() / "x.yaml";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Loaded before the threads start, because the second one needs a working view to open the FIFO
  // through.
  auto loaded = Load(Context(), p.root(), file_input(".halvorek/tests/main.yaml"));
  ASSERT_TRUE(loaded);

  // A plain open of a FIFO for reading waits for a writer, and none exists here. Running both
  // reads on threads lets the test notice a hang.
  auto load = std::async(std::launch::async, [&] { return Load(Context(), p.root(), file_input(".halvorek/tests/x.yaml")); });
  auto open = std::async(std::launch::async, [&] { return loaded->fs->Open("x.yaml"); });
  // One deadline serves both waits, so together they take about five seconds at most.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  const bool load_done = load.wait_until(until) == std::future_status::ready;
  const bool open_done = open.wait_until(until) == std::future_status::ready;
  // A future from std::async waits for its task when destroyed, so a failed assertion would hang
  // unless the readers are released first. Two rounds allow for the two readers.
  if (!load_done || !open_done) {
    // Let a blocked reader go so the test can end.
    for (int i = 0; i < 2; ++i) ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));
  }
  ASSERT_TRUE(load_done) << "a load of a FIFO blocked";
  ASSERT_TRUE(open_done) << "a subflow read of a FIFO blocked";
  expect_refused(load.get(), ".halvorek/tests/x.yaml", "a FIFO");
  EXPECT_FALSE(open.get());
}

TEST(FlowSource, AnEndedContextGivesItsOwnError) {
  Project p;
  // The path is valid, so only the cancelled context can make the load fail.
  p.write(".halvorek/tests/login.yaml", kFlow);
  auto [ctx, cancel] = Context().with_cancel();
  cancel();
  auto got = Load(ctx, p.root(), file_input(".halvorek/tests/login.yaml"));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(ErrCanceled));
}

TEST(FlowSource, InputLeavesEmptyMembersOut) {
  json::Writer empty;
  write(empty, Input{});
  EXPECT_EQ(empty.str(), "{}");
  // The env names are given as B, A and come out as A, B, so the output does not follow the order
  // of insertion. Path and yaml are both set, which Load would refuse but the JSON functions
  // accept.
  Input full{".halvorek/tests/a.yaml", "version: 1", "web", {{"B", "2"}, {"A", "1"}}, "dev-1"};
  json::Writer w;
  write(w, full);
  EXPECT_EQ(w.str(),
            R"({"path":".halvorek/tests/a.yaml","yaml":"version: 1","platform":"web","env":{"A":"1","B":"2"},"device_id":"dev-1"})");
  Input back;
  ASSERT_TRUE(read_json(json::Ordered::parse(w.str()), back));
  EXPECT_EQ(back.path, full.path);
  EXPECT_EQ(back.yaml, full.yaml);
  EXPECT_EQ(back.platform, full.platform);
  EXPECT_EQ(back.env, full.env);
  EXPECT_EQ(back.device_id, full.device_id);
  // A number is not converted to text, whether it is an env value or a plain member.
  EXPECT_FALSE(read_json(json::Ordered::parse(R"({"env":{"A":1}})"), back));
  EXPECT_FALSE(read_json(json::Ordered::parse(R"({"path":3})"), back));
}

}  // namespace
}  // namespace morvalix::flows::source
