/*
 * Runs Cleanup against a shell script in place of docker and checks which calls it makes. Each
 * FakeDocker has a temporary directory of its own, where holds writes the identifiers to list and
 * the script logs its arguments. Comparing that log shows the order of the calls and also which
 * calls were not made.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "server/internal/work/environment/environment.h"

namespace morvalix::work::environment {
namespace {

namespace fs = std::filesystem;

// A stand-in docker that logs every call, lists the ids in $dir/<kind>-<project>
// and fails a removal of an id named "bad".
class FakeDocker {
 public:
  FakeDocker() {
    // mkdtemp replaces the X characters in the buffer it is given, so the template has to be a
    // modifiable string.
    std::string tmpl = (fs::temp_directory_path() / "docker-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    program_ = dir_ + "/docker";
    // For a listing, $1 is the kind and $5 the label filter; with its prefix cut off, the project
    // name remains and picks the file. Without such a file the listing is empty and still
    // succeeds. Any other call takes its last argument as the identifier. The stream is a
    // temporary, so the script is closed before it is made executable.
    std::ofstream(program_) << "#!/bin/sh\n"
                               "D=\"$(dirname \"$0\")\"\n"
                               "echo \"$*\" >> \"$D/log\"\n"
                               "if [ \"$2\" = ls ]; then p=\"${5#label=com.docker.compose.project=}\"; "
                               "[ -f \"$D/$1-$p\" ] && cat \"$D/$1-$p\"; exit 0; fi\n"
                               "last=\"\"; for a; do last=\"$a\"; done\n"
                               "if [ \"$last\" = bad ]; then echo 'no such thing' >&2; exit 1; fi\n";
    ::chmod(program_.c_str(), 0755);
  }
  ~FakeDocker() { fs::remove_all(dir_); }
  void holds(const std::string& kind, const std::string& project, const std::string& ids) {
    std::ofstream(dir_ + "/" + kind + "-" + project) << ids;
  }
  std::vector<std::string> log() const {
    std::ifstream in(dir_ + "/log");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  const std::string& program() const { return program_; }

 private:
  std::string dir_;
  std::string program_;
};

TEST(Cleanup, RemovesEachKindOfEveryProjectInOrder) {
  FakeDocker docker;
  // The lane T1 appears in lower case in its project name.
  docker.holds("container", "morvalix-p1-t1", "c1\nc2\n");
  docker.holds("volume", "morvalix-p1", "v1");
  ASSERT_TRUE(Cleanup(Context(), docker.program(), "p1", {"T1", "T2"}));
  const std::string label = " --filter label=com.docker.compose.project=";
  // Kinds form the outer loop and projects the inner one: nine listings, with each of the three
  // removals right after the listing that found it.
  EXPECT_EQ(docker.log(), (std::vector<std::string>{
                              "container ls -aq" + label + "morvalix-p1",
                              "container ls -aq" + label + "morvalix-p1-t1",
                              "container rm -f c1",
                              "container rm -f c2",
                              "container ls -aq" + label + "morvalix-p1-t2",
                              "network ls -q" + label + "morvalix-p1",
                              "network ls -q" + label + "morvalix-p1-t1",
                              "network ls -q" + label + "morvalix-p1-t2",
                              "volume ls -q" + label + "morvalix-p1",
                              "volume rm v1",
                              "volume ls -q" + label + "morvalix-p1-t1",
                              "volume ls -q" + label + "morvalix-p1-t2",
                          }));
}

TEST(Cleanup, Refusals) {
  FakeDocker docker;
  struct Case {
    const char* name;
    std::string plan;
    std::vector<std::string> lanes;
  };
  // The NUL case passes the length 2, as the string would otherwise end after the T.
  const Case cases[] = {
      {"empty plan", "", {}},
      {"line feed in the plan", "p1\nx", {}},
      {"carriage return in a lane", "p1", {"T1\r"}},
      {"nul in a lane", "p1", {std::string("T\0", 2)}},
  };
  for (const auto& c : cases) {
    auto r = Cleanup(Context(), docker.program(), c.plan, c.lanes);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().is(ErrInvalidCleanupPlan)) << c.name;
  }
  // The empty log shows that each case was refused before docker ran.
  EXPECT_TRUE(docker.log().empty());
}

TEST(Cleanup, OptionLikeIdsAndFailedRemovalsStopOnlyTheirPair) {
  FakeDocker docker;
  // The option-like identifier comes first, so c9 behind it is never reached. In the network list,
  // bad stops n2 in the same way.
  docker.holds("container", "morvalix-p1", "-rf\nc9\n");
  docker.holds("network", "morvalix-p1", "bad\nn2\n");
  auto r = Cleanup(Context(), docker.program(), "p1", {});
  ASSERT_FALSE(r);
  // Both failures can be found in the one joined error.
  EXPECT_TRUE(r.error().is(ErrInvalidDockerResource));
  EXPECT_NE(r.error().message().find("docker network remove: exit status 1: no such thing"), std::string::npos)
      << r.error().message();
  auto log = docker.log();
  EXPECT_EQ(std::count(log.begin(), log.end(), "container rm -f c9"), 0);
  EXPECT_EQ(std::count(log.begin(), log.end(), "network rm n2"), 0);
  // The volumes are still listed after containers and networks have failed.
  EXPECT_EQ(log.back(), "volume ls -q --filter label=com.docker.compose.project=morvalix-p1");
}

TEST(Cleanup, ListingFailureNamesTheKind) {
  // No program can be started here, so each listing fails; the message names the first and the
  // last kind.
  auto r = Cleanup(Context(), "/nonexistent/docker", "p1", {});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("docker container list: "), std::string::npos);
  EXPECT_NE(r.error().message().find("docker volume list: "), std::string::npos);
}

}  // namespace
}  // namespace morvalix::work::environment
