// Test helpers: a temporary folder removed at the end, and git run directly
// (not through RunGit) to build repositories with fixed identities and dates.
#pragma once

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "server/internal/projects/exec.h"

namespace morvalix::projects::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "morvalix-test-XXXXXX").string();
    char* p = ::mkdtemp(tmpl.data());
    if (p == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = p;
  }
  ~TempDir() {
    std::error_code ec;
    // Tests leave read-only folders behind on purpose; open them up first.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec); !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    }
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

// Runs git in `dir` for test set-up; fails the test on a non-zero exit.
inline std::string git(const std::filesystem::path& dir, std::vector<std::string> args, const std::string& date = "2026-01-01T00:00:00Z") {
  ExecRequest req;
  req.program = "git";
  req.args = {"-c", "user.name=Test", "-c", "user.email=test@example.com", "-c", "init.defaultBranch=main",
              "-c", "advice.detachedHead=false", "-C", dir.string()};
  req.args.insert(req.args.end(), args.begin(), args.end());
  for (auto& e : current_environment()) {
    if (!e.starts_with("GIT_")) req.env.push_back(e);
  }
  req.env.push_back("GIT_AUTHOR_DATE=" + date);
  req.env.push_back("GIT_COMMITTER_DATE=" + date);
  ExecResult r = run_program({}, std::chrono::seconds(30), req);
  EXPECT_TRUE(r.status.has_value()) << "git " << (args.empty() ? "" : args[0]) << ": "
                                    << (r.status ? "" : r.status.error().message()) << ": " << r.err;
  return r.out;
}

inline void write_text(const std::filesystem::path& p, const std::string& s) {
  std::filesystem::create_directories(p.parent_path());
  FILE* f = ::fopen(p.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  ::fwrite(s.data(), 1, s.size(), f);
  ::fclose(f);
}

// Runs fn on a thread without the capabilities that let root ignore file
// modes, so tests of read-only and unreadable folders mean the same under
// root as for a user. Capabilities are per thread; the rest of the test
// process keeps its own. Returns false when they could not be dropped.
inline bool run_without_dac_override(const std::function<void()>& fn) {
  bool dropped = false;
  std::thread([&] {
    __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &hdr, data) != 0) return;
    for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) data[cap / 32].effective &= ~(1u << (cap % 32));
    if (::syscall(SYS_capset, &hdr, data) != 0) return;
    dropped = true;
    fn();
  }).join();
  return dropped;
}

}  // namespace morvalix::projects::testing
