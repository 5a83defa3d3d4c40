// The benchmark's floor for the helper's request road: reads its input in
// 4,096-byte reads, parses each line with nlohmann and writes the answer
// given as its one argument, one write per line.
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string answer = std::string(argv[1]) + "\n";
  std::string pending;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t lf; (lf = pending.find('\n', start)) != std::string::npos; start = lf + 1) {
      auto request = nlohmann::json::parse(std::string_view(pending).substr(start, lf - start), nullptr, false);
      if (request.is_discarded()) return 1;
      std::string_view rest = answer;
      while (!rest.empty()) {
        const ssize_t w = ::write(STDOUT_FILENO, rest.data(), rest.size());
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return 1;
        rest.remove_prefix(static_cast<std::size_t>(w));
      }
    }
    pending.erase(0, start);
  }
}
