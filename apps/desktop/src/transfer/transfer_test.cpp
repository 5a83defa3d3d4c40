/*
 * Runs the transfer functions against real files, with Scripted giving the dialog answers in the
 * order they were queued and recording each call. The tests follow a request from the dialog's
 * answer to the returned value or error code, then look at the disk for what was written or left
 * alone. Small helpers make the input files and read the results back; the read-only case needs
 * root and a bind mount, and is skipped without them.
 */
#include "apps/desktop/src/transfer/transfer.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "apps/desktop/src/dialogs/scripted.h"
#include "tests/support/process.h"

namespace morvalix::desktop::transfer {
namespace {

namespace stdfs = std::filesystem;
using dialogs::Answer;
using dialogs::Scripted;

// Returns void because gtest's ASSERT macros need that. A failed one leaves this helper only; the
// calling test goes on, marked as failed.
void write(const std::string& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  ASSERT_TRUE(out.good()) << path;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The names directly inside dir, not those of subfolders. A set makes the comparison independent
// of the order the folder is listed in, and a leftover temporary file would show up as an extra
// name.
std::set<std::string> names(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : stdfs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// A view of the same memory, not a copy: the text behind s must live until the call that takes the
// span returns.
std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A file of `size` zero bytes (valid UTF-8), sparse so it costs no disk.
void sized(const std::string& path, off_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // O_TRUNC has emptied the file, so this extends it from nothing and the whole length reads as
  // zeros.
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
}

TEST(Transfer, CancelledDialogsAnswerNothingAndWriteNothing) {
  testing::TempDir dir;
  // With no answer queued, each dialog counts as cancelled.
  Scripted d;
  auto folder = pick_backup_folder(d);
  ASSERT_TRUE(folder) << folder.error().message();
  // Two levels: the result holds a success, and the optional inside it is empty.
  EXPECT_FALSE(*folder);
  auto text = read_memory_import(d);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_FALSE(*text);
  auto saved = save_memory_export(d, as_bytes("{}"), "memory.json");
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_FALSE(*saved);
  EXPECT_TRUE(names(dir.path).empty());

  // The calls are recorded in order, so this also shows that each function opened exactly one
  // dialog, with the filter or suggested name it should carry.
  const auto calls = d.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].kind, "folder");
  EXPECT_EQ(calls[1].kind, "file");
  ASSERT_EQ(calls[1].filters.size(), 1u);
  EXPECT_EQ(calls[1].filters[0].name, "JSON");
  EXPECT_EQ(calls[1].filters[0].extensions, std::vector<std::string>{"json"});
  EXPECT_EQ(calls[2].kind, "save");
  EXPECT_EQ(calls[2].suggested, "memory.json");
}

TEST(Transfer, ExportNamesAreExactAndAnOtherNameOpensNoDialog) {
  testing::TempDir dir;
  const std::string target = dir.path + "/out";
  struct Case {
    const char* name;
    bool allowed;
  };
  // The refused names differ from an allowed one by case, a trailing space or a folder prefix,
  // which a looser comparison could let through.
  for (const Case c : {Case{"memory.json", true}, {"memory-markdown.zip", true}, {"Memory.json", false},
                       {"x.json", false}, {"memory.JSON", false}, {"memory.json ", false}, {"", false},
                       {"../memory.json", false}}) {
    // An answer is queued for the refused names too, so a dialog opened by mistake would lead to a
    // save and not pass for a cancel.
    Scripted d({Answer::local(target)});
    auto saved = save_memory_export(d, as_bytes("x"), c.name);
    if (c.allowed) {
      ASSERT_TRUE(saved) << c.name << ": " << saved.error().message();
      EXPECT_TRUE(*saved) << c.name;
      ASSERT_EQ(d.calls().size(), 1u) << c.name;
      EXPECT_EQ(d.calls()[0].suggested, c.name);
    } else {
      ASSERT_FALSE(saved) << c.name;
      EXPECT_TRUE(saved.error().is(ErrMemoryExportFailed)) << c.name;
      EXPECT_TRUE(d.calls().empty()) << c.name << ": a dialog was shown";
    }
  }
}

// The same kind of answer gives a different code in each function, since the page tells the
// failures apart by code. One Scripted serves all three calls, each taking the next answer.
TEST(Transfer, NotLocalAnswersAreRefusedWithEachCommandsCode) {
  Scripted d({Answer::not_local(), Answer::not_local(), Answer::not_local()});
  auto folder = pick_backup_folder(d);
  ASSERT_FALSE(folder);
  EXPECT_TRUE(folder.error().is(ErrBackupLocationInvalid));
  auto text = read_memory_import(d);
  ASSERT_FALSE(text);
  EXPECT_TRUE(text.error().is(ErrMemoryImportFailed));
  auto saved = save_memory_export(d, as_bytes("x"), "memory.json");
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().is(ErrMemoryExportFailed));
}

TEST(Transfer, BackupFolderIsAnsweredAsItsPathUnlessItIsNotUtf8) {
  testing::TempDir dir;
  const std::string good = dir.path + "/Yedek kopyalar é";
  // The bytes ff and fe never occur in UTF-8, yet Linux accepts them in a file name. The folder
  // really exists, so only its encoding can cause the refusal.
  const std::string bad = dir.path + "/yedek-\xff\xfe";
  ASSERT_TRUE(stdfs::create_directory(good));
  ASSERT_TRUE(stdfs::create_directory(bad));
  Scripted d({Answer::local(good), Answer::local(bad)});
  auto chosen = pick_backup_folder(d);
  ASSERT_TRUE(chosen) << chosen.error().message();
  ASSERT_TRUE(*chosen);
  EXPECT_EQ(**chosen, good);
  auto refused = pick_backup_folder(d);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(ErrBackupLocationInvalid));
}

// Each case makes its own file, reads it and expects either a size or an error code. Sizes count
// bytes, not characters: in the utf-8 case ç and é take two bytes each, so 22 characters give 24.
// The 1 TiB file is refused by its reported size, so the test never reads it.
TEST(Transfer, ReadFileLimitsAndChecksTheText) {
  testing::TempDir dir;
  struct Case {
    const char* label;
    std::function<void(const std::string&)> make;
    const Sentinel* err;  // null: read
    std::size_t size;
  };
  const Case cases[] = {
      {"empty", [](const std::string& p) { write(p, ""); }, nullptr, 0},
      {"utf-8", [](const std::string& p) { write(p, "{\"memories\":[\"çay é\"]}"); }, nullptr, 24},
      {"latin-1", [](const std::string& p) { write(p, "caf\xe9"); }, &ErrMemoryImportInvalid, 0},
      {"cut sequence", [](const std::string& p) { write(p, "caf\xc3"); }, &ErrMemoryImportInvalid, 0},
      {"at the limit", [](const std::string& p) { sized(p, static_cast<off_t>(kImportLimit)); }, nullptr,
       kImportLimit},
      {"one byte over", [](const std::string& p) { sized(p, static_cast<off_t>(kImportLimit) + 1); },
       &ErrMemoryImportTooLarge, 0},
      {"far over", [](const std::string& p) { sized(p, off_t{1} << 40); }, &ErrMemoryImportTooLarge, 0},
      {"missing", [](const std::string&) {}, &ErrMemoryImportFailed, 0},
      {"a folder", [](const std::string& p) { stdfs::create_directory(p); }, &ErrMemoryImportFailed, 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A fresh path for each case keeps an earlier file from standing in for the "missing" one,
    // which makes nothing.
    const std::string path = dir.path + "/f" + std::to_string(n++);
    c.make(path);
    auto got = read_file(path);
    if (c.err) {
      ASSERT_FALSE(got) << c.label;
      EXPECT_TRUE(got.error().is(*c.err)) << c.label << ": " << got.error().message();
    } else {
      ASSERT_TRUE(got) << c.label << ": " << got.error().message();
      EXPECT_EQ(got->size(), c.size) << c.label;
    }
  }
}

TEST(Transfer, ImportReadsTheChosenFile) {
  testing::TempDir dir;
  const std::string path = dir.path + "/memory.json";
  write(path, "{\"a\":\"ü\"}");
  Scripted d({Answer::local(path), Answer::local(dir.path + "/latin.json")});
  // A lone fc byte is ü in Latin-1 but not valid UTF-8. The file is written after its path was
  // queued, which is enough because it is opened only at the second import.
  write(dir.path + "/latin.json", "\xfc");
  auto text = read_memory_import(d);
  ASSERT_TRUE(text) << text.error().message();
  ASSERT_TRUE(*text);
  EXPECT_EQ(**text, "{\"a\":\"ü\"}");
  auto bad = read_memory_import(d);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is(ErrMemoryImportInvalid));
}

TEST(Transfer, ExportReplacesTheFileInOneStepPrivately) {
  testing::TempDir dir;
  const std::string path = dir.path + "/memory.json";
  // The old content is far longer than the 12 new bytes, so an overwrite in place without
  // truncation would leave a tail of 'o' behind.
  write(path, std::string(4096, 'o'));
  // Starting from 0644 shows that the replacement gets its own mode and does not take over the old
  // file's.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  Scripted d({Answer::local(path), Answer::local(dir.path + "/empty.zip")});
  auto saved = save_memory_export(d, as_bytes("{\"new\":true}"), "memory.json");
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_TRUE(*saved);
  EXPECT_EQ(slurp(path), "{\"new\":true}");
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits from st_mode and keeps the permission, set-id and sticky
  // bits.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // An empty span is a valid export: it makes a file of zero bytes, not an error.
  auto empty = save_memory_export(d, {}, "memory-markdown.zip");
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_TRUE(*empty);
  ASSERT_TRUE(stdfs::exists(dir.path + "/empty.zip"));
  EXPECT_EQ(stdfs::file_size(dir.path + "/empty.zip"), 0u);

  EXPECT_EQ(names(dir.path), (std::set<std::string>{"empty.zip", "memory.json"}));
}

TEST(Transfer, ExportWithoutAParentFolderFails) {
  // The first has neither a parent nor a file name, the second lacks the parent, the third the
  // file name.
  for (const char* path : {"", "memory.json", "/"}) {
    auto r = save_file(path, as_bytes("x"));
    ASSERT_FALSE(r) << path;
    EXPECT_TRUE(r.error().is(ErrMemoryExportFailed)) << path;
  }
}

TEST(Transfer, ExportIntoAReadOnlyFolderFailsAndLeavesItUnchanged) {
  // Root is not held back by a folder's permission bits, so the test makes the folder read-only
  // through a mount, which in turn needs root.
  if (::geteuid() != 0) GTEST_SKIP() << "a read-only bind mount needs root";
  testing::TempDir dir;
  const std::string ro = dir.path + "/ro";
  ASSERT_TRUE(stdfs::create_directory(ro));
  write(ro + "/memory.json", "old");
  if (::mount(ro.c_str(), ro.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    GTEST_SKIP() << "no bind mount here: " << std::strerror(errno);
  }
  // Declared after dir, so it is destroyed first and the mount is gone before the temporary
  // folder's turn. It also runs when an ASSERT returns early.
  struct Unmount {
    std::string p;
    ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
  } unmount{ro};
  // A second call is needed because Linux ignores MS_RDONLY while creating a bind mount; only the
  // remount applies it.
  ASSERT_EQ(::mount(nullptr, ro.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0)
      << std::strerror(errno);

  // One target replaces an existing file, the other would create a new one; both must fail and
  // leave no trace.
  for (const char* name : {"memory.json", "new.json"}) {
    Scripted d({Answer::local(ro + "/" + name)});
    auto saved = save_memory_export(d, as_bytes("new"), "memory.json");
    ASSERT_FALSE(saved) << name;
    EXPECT_TRUE(saved.error().is(ErrMemoryExportFailed)) << name;
  }
  EXPECT_EQ(names(ro), std::set<std::string>{"memory.json"});
  EXPECT_EQ(slurp(ro + "/memory.json"), "old");
}

}  // namespace
}  // namespace morvalix::desktop::transfer
