// A stand-in for a service pair of another version, for the desktop's
// supervision tests. Copied as "morvalix-runner" it only waits to be
// stopped. Copied as "morvalix-server" (or under another name) it writes the
// instance's connection file and answers on the stable instance's port as
// told by its environment:
//   STANDIN_VERSION, STANDIN_COMMIT  the version record it reports, managed;
//   STANDIN_RUNNER_PID               the runner's pid in its health answer;
//   STANDIN_RUNS                     the runs in flight it reports;
//   STANDIN_KEEP                     "1": the background work it reports keeps
//                                    the desktop running;
//   STANDIN_SIGNALS                  a file it appends the signals it gets to.
// Any signal it is sent (SIGTERM, SIGINT) is written down, then ends it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "common/linkproof/linkproof.h"
#include "common/runtime/instance.h"

namespace {

const char* env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

int signals_fd = -1;

void on_signal(int sig) {
  if (signals_fd >= 0) {
    char line[16];
    const int n = std::snprintf(line, sizeof line, "%d\n", sig);
    (void)!::write(signals_fd, line, static_cast<size_t>(n));
  }
  ::_exit(0);
}

std::string version_json(const char* pid) {
  return std::string("{\"version\":\"") + env_or("STANDIN_VERSION", "0.0.1") + "\",\"commit\":\"" +
         env_or("STANDIN_COMMIT", "old") + "\",\"pid\":" + pid + ",\"managed\":true}";
}

std::string answer(const std::string& request, const std::string& token) {
  const auto line_end = request.find("\r\n");
  const std::string line = request.substr(0, line_end);
  std::string body;
  if (line.starts_with("GET /v1/runner/proof?nonce=")) {
    const auto start = line.find('=') + 1;
    const auto nonce = line.substr(start, line.find(' ', start) - start);
    body = "{\"proof\":\"" + morvalix::linkproof::prove(token, nonce) + "\"}";
  } else if (request.find("Authorization: Bearer " + token) == std::string::npos) {
    return "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n";
  } else if (line.starts_with("GET /v1/health ")) {
    const std::string self = std::to_string(::getpid());
    body = "{\"status\":\"ok\",\"instance\":\"stable\",\"server\":" + version_json(self.c_str()) +
           ",\"runner\":" + version_json(env_or("STANDIN_RUNNER_PID", "0")) + "}";
  } else if (line.starts_with("GET /v1/update/state ")) {
    const std::string runs = env_or("STANDIN_RUNS", "0");
    body = "{\"required\":false,\"busy\":" + std::string(runs == "0" ? "false" : "true") + ",\"runs\":" + runs +
           ",\"work\":0,\"terminals\":0}";
  } else if (line.starts_with("GET /v1/staff/background ")) {
    body = std::string("{\"keep\":") + (std::string(env_or("STANDIN_KEEP", "0")) == "1" ? "true" : "false") + "}";
  } else {
    return "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n";
  }
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: keep-alive\r\n\r\n" + body;
}

}  // namespace

int main(int, char** argv) {
  if (const char* path = std::getenv("STANDIN_SIGNALS")) {
    signals_fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  }
  ::signal(SIGTERM, on_signal);
  ::signal(SIGINT, on_signal);
  if (std::string(argv[0]).ends_with("runner")) {
    while (true) ::pause();
  }

  auto instance = morvalix::runtime::Instance::current();
  if (!instance) return 1;
  const std::string token(64, 'e');
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(instance->port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 16) != 0) return 1;

  std::filesystem::create_directories(instance->data_dir);
  const auto file = instance->connection_path();
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const std::string record = "{\"addr\":\"127.0.0.1:" + std::to_string(instance->port) + "\",\"token\":\"" + token + "\"}";
  if (fd < 0 || ::write(fd, record.data(), record.size()) != static_cast<ssize_t>(record.size())) return 1;
  ::close(fd);

  // One connection at a time, each served until its peer closes: the
  // desktop's probes use one connection per probe.
  while (true) {
    const int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    std::string buf;
    char chunk[4096];
    while (true) {
      const ssize_t n = ::read(c, chunk, sizeof chunk);
      if (n <= 0) break;
      buf.append(chunk, static_cast<size_t>(n));
      for (auto end = buf.find("\r\n\r\n"); end != std::string::npos; end = buf.find("\r\n\r\n")) {
        const std::string out = answer(buf.substr(0, end + 4), token);
        buf.erase(0, end + 4);
        (void)!::write(c, out.data(), out.size());
      }
    }
    ::close(c);
  }
}
