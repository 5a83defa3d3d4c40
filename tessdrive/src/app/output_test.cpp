#include "tessdrive/src/app/output.h"

#include <gtest/gtest.h>
#include <unistd.h>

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

}  // namespace
}  // namespace morvalix::tessdrive::app
