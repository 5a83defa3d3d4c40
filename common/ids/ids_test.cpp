#include "common/ids/ids.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <set>

namespace morvalix::ids {
namespace {

TEST(NewID, Base32AlphabetAndUnique) {
  std::set<std::string> seen;
  std::set<char> chars;
  for (int i = 0; i < 2000; ++i) {
    std::string id = newID();
    ASSERT_EQ(id.size(), 26u);
    ASSERT_EQ(id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos) << id;
    chars.insert(id.begin(), id.end());
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 2000u);
  EXPECT_EQ(chars.size(), 32u);  // every symbol of the alphabet turns up
}

// Ids come from a per-thread store of random bytes; a forked child must not
// make the ids its parent is about to make.
TEST(NewID, ForkedChildDrawsItsOwnBytes) {
  (void)newID();  // the parent's store now holds bytes for later ids
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const std::string id = newID() + newID();
    const bool ok = ::write(fds[1], id.data(), id.size()) == static_cast<ssize_t>(id.size());
    ::_exit(ok ? 0 : 1);
  }
  ::close(fds[1]);
  std::string got(52, '\0');
  std::size_t n = 0;
  while (n < got.size()) {
    const ssize_t r = ::read(fds[0], got.data() + n, got.size() - n);
    if (r <= 0) break;
    n += static_cast<std::size_t>(r);
  }
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(n, got.size());
  const std::string mine = newID() + newID();
  EXPECT_NE(got.substr(0, 26), mine.substr(0, 26));
  EXPECT_NE(got.substr(26), mine.substr(26));
}

TEST(RandomHex, Length) {
  auto h = random_hex(32);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->size(), 64u);
  EXPECT_EQ(h->find_first_not_of("0123456789abcdef"), std::string::npos);
}

}  // namespace
}  // namespace morvalix::ids
