#include "tessdrive/src/app/output.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

namespace morvalix::tessdrive::app {
namespace {

// Messages longer than a pipe writes at once (4,096 bytes) among short ones,
// so that a write the lock did not guard would show as a mixed line.
TEST(Output, ConcurrentWritersNeverMixALine) {
  constexpr int kThreads = 8;
  constexpr int kWrites = 10'000;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string received;
  std::thread reader([&] {
    char buf[65536];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) received.append(buf, static_cast<std::size_t>(n));
  });
  {
    Output output(fds[1]);
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&output, t] {
        const std::string long_text(6000, static_cast<char>('a' + t));
        for (int i = 0; i < kWrites; ++i) {
          output.write({{"thread", t}, {"i", i}, {"text", i % 50 == 0 ? long_text : "s/" + std::to_string(i)}});
        }
      });
    }
    for (auto& w : writers) w.join();
  }
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);

  std::vector<int> next(kThreads, 0);
  std::size_t lines = 0;
  for (std::size_t start = 0, lf; (lf = received.find('\n', start)) != std::string::npos; start = lf + 1) {
    auto line = nlohmann::json::parse(received.begin() + static_cast<std::ptrdiff_t>(start),
                                      received.begin() + static_cast<std::ptrdiff_t>(lf), nullptr, false);
    ASSERT_TRUE(line.is_object()) << "line " << lines << " does not parse";
    const int t = line["thread"];
    const int i = line["i"];
    // Each thread's own messages keep their order.
    ASSERT_EQ(i, next[t]) << "thread " << t;
    ++next[t];
    const std::string want = i % 50 == 0 ? std::string(6000, static_cast<char>('a' + t)) : "s/" + std::to_string(i);
    ASSERT_EQ(line["text"], want);
    ++lines;
  }
  EXPECT_EQ(lines, static_cast<std::size_t>(kThreads * kWrites));
  EXPECT_EQ(received.back(), '\n');
}

// A sequenced-packet socket keeps the bounds of each write(2): one packet
// read back is one write the output made.
struct PacketSink {
  PacketSink() {
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0, fds) != 0) fds[0] = fds[1] = -1;
  }
  ~PacketSink() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  std::vector<std::string> packets() const {
    std::vector<std::string> out;
    char buf[65536];
    for (ssize_t n; (n = ::recv(fds[0], buf, sizeof buf, 0)) > 0;) out.emplace_back(buf, static_cast<std::size_t>(n));
    return out;
  }
  int fds[2];
};

TEST(Output, GatheredMessagesLeaveWithTheNextWriteInTheirOrder) {
  struct Step {
    enum { kWrite, kGather, kFlush } what;
    int n = 0;
  };
  auto line = [](int n) { return "{\"n\":" + std::to_string(n) + "}\n"; };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> packets;
  };
  const Case cases[] = {
      {"a write alone", {{Step::kWrite, 1}}, {line(1)}},
      {"gathered, then flushed", {{Step::kGather, 1}, {Step::kGather, 2}, {Step::kFlush}}, {line(1) + line(2)}},
      {"gathered, then a write", {{Step::kGather, 1}, {Step::kWrite, 2}}, {line(1) + line(2)}},
      {"a write between two turns",
       {{Step::kGather, 1}, {Step::kFlush}, {Step::kWrite, 2}, {Step::kGather, 3}, {Step::kFlush}},
       {line(1), line(2), line(3)}},
      {"nothing to flush", {{Step::kFlush}, {Step::kGather, 1}, {Step::kFlush}, {Step::kFlush}}, {line(1)}},
      {"gathered, not yet flushed", {{Step::kWrite, 1}, {Step::kGather, 2}}, {line(1)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PacketSink sink;
    ASSERT_GE(sink.fds[1], 0);
    Output output(sink.fds[1]);
    for (const Step& step : c.steps) {
      switch (step.what) {
        case Step::kWrite:
          output.write({{"n", step.n}});
          break;
        case Step::kGather:
          output.gather({{"n", step.n}});
          break;
        case Step::kFlush:
          output.flush();
          break;
      }
    }
    EXPECT_EQ(sink.packets(), c.packets);
  }
}

// One thread gathers and flushes now and then, as the main loop does, while
// the others write at once: every line still parses and keeps its thread's
// order, and the gathered ones are never cut by another thread's write.
TEST(Output, GatheredAndWrittenMessagesNeverMixALine) {
  constexpr int kWriters = 3;
  constexpr int kMessages = 5'000;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string received;
  std::thread reader([&] {
    char buf[65536];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) received.append(buf, static_cast<std::size_t>(n));
  });
  {
    Output output(fds[1]);
    std::vector<std::thread> threads;
    threads.emplace_back([&output] {
      const std::string long_text(6000, 'g');
      for (int i = 0; i < kMessages; ++i) {
        output.gather({{"thread", 0}, {"i", i}, {"text", i % 40 == 0 ? long_text : "g/" + std::to_string(i)}});
        if (i % 7 == 6) output.flush();
      }
      output.flush();
    });
    for (int t = 1; t <= kWriters; ++t) {
      threads.emplace_back([&output, t] {
        const std::string long_text(6000, static_cast<char>('a' + t));
        for (int i = 0; i < kMessages; ++i) {
          output.write({{"thread", t}, {"i", i}, {"text", i % 40 == 0 ? long_text : "w/" + std::to_string(i)}});
        }
      });
    }
    for (auto& t : threads) t.join();
  }
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);

  std::vector<int> next(kWriters + 1, 0);
  std::size_t lines = 0;
  for (std::size_t start = 0, lf; (lf = received.find('\n', start)) != std::string::npos; start = lf + 1) {
    auto line = nlohmann::json::parse(received.begin() + static_cast<std::ptrdiff_t>(start),
                                      received.begin() + static_cast<std::ptrdiff_t>(lf), nullptr, false);
    ASSERT_TRUE(line.is_object()) << "line " << lines << " does not parse";
    const int t = line["thread"];
    ASSERT_EQ(line["i"], next[t]) << "thread " << t;
    ++next[t];
    ++lines;
  }
  EXPECT_EQ(lines, static_cast<std::size_t>((kWriters + 1) * kMessages));
  EXPECT_EQ(received.back(), '\n');
}

}  // namespace
}  // namespace morvalix::tessdrive::app
