/*
 * Talks to the test server with one short TCP connection for each order: a JSON line goes out and
 * a JSON line comes back. wait, open_linked and times are all built on order, so the control
 * file's path is the only state kept between calls. Waits for answers are stretched by patient,
 * while a server that can't be reached shows up as an error object, not as an exception.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "tests/support/native_host_server.h"
#include "tests/support/patience.h"
#include "tests/support/programs.h"

namespace morvalix::testing {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Both service names are links to one program. create_symlink throws when a name is already there,
// so `bin` must not hold them yet.
fs::path NativeHostServer::place(const fs::path& bin) {
  fs::create_directories(bin);
  const auto desktop = bin / "morvalix-desktop";
  std::error_code ec;
  fs::create_hard_link(programs::desktop(), desktop, ec);
  // A hard link can't cross filesystems, so a `bin` on another one gets a real copy.
  if (ec) fs::copy_file(programs::desktop(), desktop, fs::copy_options::overwrite_existing);
  for (const char* name : {"morvalix-server", "morvalix-runner"}) {
    fs::create_symlink(programs::native_host_server(), bin / name);
  }
  return desktop;
}

namespace {

// Up to `deadline`; false when the connection ended or the time ran out.
bool wait_for(int fd, short events, Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // A negative timeout would make poll wait without end. A rest under one millisecond is cut to 0
  // and counts as run out.
  if (left <= 0) return false;
  pollfd p{fd, events, 0};
  // A hangup also makes poll return 1; the read that follows in order then sees the end.
  return ::poll(&p, 1, static_cast<int>(left)) == 1;
}

}  // namespace

nlohmann::json NativeHostServer::order(const nlohmann::json& o, std::chrono::milliseconds limit) const {
  const nlohmann::json unreachable = {{"error", "unreachable"}};
  std::string addr;
  std::ifstream(control_) >> addr;
  const auto colon = addr.rfind(':');
  // A missing or empty control file leaves addr empty, so it ends here as well.
  if (colon == std::string::npos) return unreachable;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(std::stoi(addr.substr(colon + 1))));
  ::inet_pton(AF_INET, addr.substr(0, colon).c_str(), &sa.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return unreachable;
  }
  const auto deadline = Clock::now() + patient(limit);
  const std::string line = o.dump() + "\n";
  std::string got;
  // MSG_NOSIGNAL turns a write to a closed connection into an error; SIGPIPE would end the whole
  // test program.
  bool sent = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size());
  char chunk[4096];
  // The answer may come in pieces, so chunks are gathered until the line feed that ends it.
  while (sent && got.find('\n') == std::string::npos && wait_for(fd, POLLIN, deadline)) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    got.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (got.find('\n') == std::string::npos) return unreachable;
  // With exceptions off, a malformed answer becomes a discarded value, for which contains is
  // false.
  return nlohmann::json::parse(got, nullptr, false);
}

bool NativeHostServer::wait(std::chrono::milliseconds limit) const {
  for (auto until = Clock::now() + patient(limit); Clock::now() < until;) {
    // Only a real answer holds "pid"; the unreachable object has just "error".
    if (order({{"order", "state"}}, std::chrono::seconds(2)).contains("pid")) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

nlohmann::json NativeHostServer::open_linked(const std::string& project, std::chrono::milliseconds limit) const {
  const nlohmann::json unlinked = {{"error", "browser_native_host_disconnected"}};
  const auto until = Clock::now() + patient(limit);
  for (;;) {
    auto opened = order({{"order", "open"}, {"project", project}});
    // The whole object is compared, so any other error is returned at once. The order is sent at
    // least once, even with a limit of zero.
    if (opened != unlinked || Clock::now() >= until) return opened;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::vector<Clock::time_point> NativeHostServer::times(const char* name) const {
  std::vector<Clock::time_point> out;
  const auto state = order({{"order", "state"}}, std::chrono::seconds(5));
  if (!state.contains(name)) return out;
  // The numbers are milliseconds since the steady clock's epoch: 1500 becomes the point 1.5
  // seconds after it.
  for (const auto& ms : state[name]) out.emplace_back(std::chrono::milliseconds(ms.get<long long>()));
  return out;
}

}  // namespace morvalix::testing
