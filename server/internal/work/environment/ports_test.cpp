/*
 * Checks how port blocks are handed out, kept, refused and released, and which environment a lane
 * gets. Most cases give Ports a lambda as its probe, so busy blocks are chosen by the test and the
 * expected bases are exact numbers. One case opens a real listening socket to check the default
 * probe against the host. Each test builds its own Ports, so no allocation carries over from one
 * to the next.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "server/internal/work/environment/environment.h"

namespace morvalix::work::environment {
namespace {

// A host where the listed blocks are busy.
Ports::Probe busy(std::set<std::int64_t> bases) {
  return [bases = std::move(bases)](std::int64_t base) { return !bases.contains(base); };
}

TEST(Ports, AllocateEdgeCases) {
  struct Case {
    const char* name;
    std::set<std::int64_t> busy;
    std::int64_t other;  // a block another key holds first, 0 for none
    std::int64_t saved;
    std::int64_t want;
  };
  // A saved value of 0 is below the first base and so means no saved block. In the fifth case
  // 20000 is held by the other key and 20010 fails the probe, which leaves 20020.
  const Case cases[] = {
      {"no saved base", {}, 0, 0, 20000},
      {"saved base off the grid", {}, 0, 20005, 20000},
      {"saved base at the limit", {}, 0, 60000, 20000},
      {"last valid block", {}, 0, 59990, 59990},
      {"held and busy blocks skipped", {20010}, 20000, 0, 20020},
      {"saved base held by another key", {}, 30000, 30000, 20000},
      {"saved base busy on the host", {30000}, 0, 30000, 20000},
  };
  for (const auto& c : cases) {
    Ports ports(busy(c.busy));
    if (c.other != 0) {
      ASSERT_TRUE(ports.Reserve("other:", c.other)) << c.name;
    }
    auto got = ports.Allocate("p1:T1:", c.saved);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
    // One entry shows that blocks claimed and then found busy on the way were given back: with
    // 30000 saved but busy, only 20000 remains.
    EXPECT_EQ(ports.Snapshot("p1:"), std::vector<std::int64_t>{c.want}) << c.name;
  }
}

TEST(Ports, KeyKeepsItsBlockAndHooksFreeABusyOne) {
  std::set<std::int64_t> busyBases;
  // The set is captured by reference, so blocks added or cleared later in the test change what the
  // probe answers.
  Ports ports([&](std::int64_t base) { return !busyBases.contains(base); });
  ASSERT_EQ(ports.Allocate("p1:T1:", 0).value(), 20000);
  EXPECT_EQ(ports.Allocate("p1:T1:", 40000).value(), 20000);

  // The lane's own leftovers hold its block; the hook clears them.
  busyBases.insert(20000);
  int ran = 0;
  // The first hook frees nothing and the second does; both are counted because the block is probed
  // again only after the last hook.
  auto got = ports.Allocate("p1:T1:", 0, {[&] { ++ran; }, [&] { ++ran, busyBases.clear(); }});
  EXPECT_EQ(ran, 2);
  EXPECT_EQ(got.value(), 20000);
}

TEST(Ports, ExhaustedReleasesTheKey) {
  Ports ports([](std::int64_t) { return false; });
  // This longer key begins with the key allocated below, so running out must release it too. Until
  // then its hold on 20000 makes the scan start at 20010.
  ASSERT_TRUE(ports.Reserve("p1:T1:x", 20000));
  auto got = ports.Allocate("p1:T1:", 0);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(ErrPortBlocksExhausted));
  EXPECT_TRUE(ports.Snapshot("p1:T1:").empty());
}

TEST(Ports, ReserveReleaseAndSnapshot) {
  Ports ports([](std::int64_t) { return true; });
  ASSERT_TRUE(ports.Reserve("p1::", 20000));
  ASSERT_TRUE(ports.Reserve("p1:T1:", 20010));
  ASSERT_TRUE(ports.Reserve("p10:T1:", 20020));
  EXPECT_TRUE(ports.Reserve("p1:T1:", 20010));  // the block it holds
  // The refusals in order: held by "p1::", not a multiple of ten, at the limit, below the first
  // base.
  for (auto [key, base] : std::vector<std::pair<std::string, std::int64_t>>{
           {"p2:", 20000}, {"p2:", 20015}, {"p2:", 60000}, {"p2:", 19990}}) {
    auto r = ports.Reserve(key, base);
    ASSERT_FALSE(r) << base;
    EXPECT_TRUE(r.error().is(ErrPortBlockConflict)) << base;
  }
  // Takes "p1::" and "p1:T1:" but leaves "p10:T1:", whose third character is not a colon.
  ports.Release("p1:");
  EXPECT_TRUE(ports.Snapshot("p1:").empty());
  EXPECT_EQ(ports.Snapshot("p10:"), std::vector<std::int64_t>{20020});
  // Released blocks go to the next key.
  EXPECT_EQ(ports.Allocate("p3::", 0).value(), 20000);
}

TEST(Ports, ProbeSeesAListeningPort) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  // The port stays 0, so the system picks a free one and the test cannot clash with a fixed port;
  // getsockname then tells which it was.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::int64_t port = ntohs(addr.sin_port);
  // Rounds down to the start of the block: port 43217 gives 43210.
  std::int64_t base = port - port % kBlockSize;
  // The system may pick a port outside 20000 to 59999. available would then return false for the
  // base alone, which proves nothing about the socket.
  if (validBase(base)) {
    EXPECT_FALSE(available(base));
  }
  ::close(fd);
  // Off the grid, so it is refused before any socket is opened.
  EXPECT_FALSE(available(20005));
}

TEST(Env, NamesAndValues) {
  auto env = Env("p1", "T3", 20030);
  // The lane is lower-cased only inside the project name, and both port variables carry the first
  // port of the block as text.
  EXPECT_EQ(env, (std::map<std::string, std::string>{{"CI", "1"},
                                                      {"COMPOSE_PROJECT_NAME", "morvalix-p1-t3"},
                                                      {"MORVALIX_PORT", "20030"},
                                                      {"PORT", "20030"},
                                                      {"MORVALIX_PLAN_ID", "p1"}}));
  EXPECT_EQ(ComposeProject("p1", ""), "morvalix-p1");
}

}  // namespace
}  // namespace morvalix::work::environment
