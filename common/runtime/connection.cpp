/*
 * Finds, reads and checks the file that says where the server listens and which token it expects.
 * read_connection chooses the path from the instance and the environment, read_connection_file
 * checks the opened file and reads its bytes, and parse_connection turns them into a Connection.
 * The first check that fails ends the call with its ConnectionError. Nothing is kept between
 * calls, so each one sees the file as it is at that moment.
 */
#include "common/runtime/connection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "common/jsonread/parse.h"
#include "common/jsonread/reader.h"
#include "common/runtime/instance.h"

namespace morvalix::runtime {

namespace {

// The file holds two short members; anything larger is not the server's file.
constexpr std::size_t kMaxFileBytes = 64 * 1024;
constexpr std::size_t kTokenLength = 64;

std::unexpected<ConnectionError> code(std::string c) { return std::unexpected(ConnectionError{ConnectionError::Kind::code, std::move(c)}); }
std::unexpected<ConnectionError> read_error(const std::filesystem::path& path, std::string_view why) {
  return std::unexpected(ConnectionError{ConnectionError::Kind::read, fmt::format("connection file {}: {}", path.string(), why)});
}

bool lower_hex_token(std::string_view t) {
  if (t.size() != kTokenLength) return false;
  for (char c : t) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool valid_port(std::string_view p) {
  // The length is limited before the arithmetic: five digits give at most 99999, so v cannot
  // overflow. 65536 gets through the loop and fails the last comparison.
  if (p.empty() || p.size() > 5) return false;
  unsigned v = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return v <= 65535;
}

// "connection_invalid" when addr is no socket address, "connection_not_loopback"
// when it is one but not 127.0.0.0/8 or ::1; empty when it is accepted.
std::string check_addr(std::string_view addr) {
  std::string host;
  std::string_view port;
  bool v6 = false;
  if (addr.starts_with('[')) {
    auto close = addr.find(']');
    // A colon must follow the bracket directly. In "[::1]:7317" close is 4, so the host is "::1"
    // and the port "7317".
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') return "connection_invalid";
    host = std::string(addr.substr(1, close - 1));
    port = addr.substr(close + 2);
    v6 = true;
  } else {
    // Splits at the last colon. An IPv6 address without brackets, such as "::1:7317", leaves the
    // host "::1", which then fails as an IPv4 address.
    auto colon = addr.rfind(':');
    if (colon == std::string_view::npos) return "connection_invalid";
    host = std::string(addr.substr(0, colon));
    port = addr.substr(colon + 1);
  }
  if (!valid_port(port)) return "connection_invalid";
  if (v6) {
    in6_addr a{};
    if (::inet_pton(AF_INET6, host.c_str(), &a) != 1) return "connection_invalid";
    return IN6_IS_ADDR_LOOPBACK(&a) ? "" : "connection_not_loopback";
  }
  in_addr a{};
  // inet_pton takes numeric addresses only, so "localhost" is invalid here and no name lookup
  // happens.
  if (::inet_pton(AF_INET, host.c_str(), &a) != 1) return "connection_invalid";
  // s_addr is in network byte order, so its first byte in memory is the first number of the
  // address on any machine: 127 for 127.0.0.1.
  const auto first = static_cast<unsigned char>(reinterpret_cast<const unsigned char*>(&a.s_addr)[0]);
  return first == 127 ? "" : "connection_not_loopback";
}

}  // namespace

ConnectionResult<Connection> parse_connection(std::string_view bytes) {
  auto v = jsonread::parse(bytes);  // a member given twice is refused
  if (!v) return std::unexpected(ConnectionError{ConnectionError::Kind::json, "connection file is not valid JSON: " + v.error().message()});
  if (!v->is_object()) {
    return std::unexpected(ConnectionError{ConnectionError::Kind::json, "connection file is not valid JSON: not an object"});
  }
  jsonread::ObjectReader r(*v, "connection", jsonread::Unknown::ignore);
  Connection c;
  c.addr = r.req<std::string>("addr");
  c.token = r.req<std::string>("token");
  // A missing or mistyped member is reported here, so addr and token are not examined before
  // finish succeeds.
  if (auto done = r.finish(); !done) {
    return std::unexpected(ConnectionError{ConnectionError::Kind::json, "connection file is not valid JSON: " + done.error().message()});
  }
  if (auto bad = check_addr(c.addr); !bad.empty()) return code(bad);
  // The token goes into a request header: only the server's own form is taken.
  if (!lower_hex_token(c.token)) return code("connection_token_invalid");
  return c;
}

ConnectionResult<Connection> read_connection_file(const std::filesystem::path& path) {
  // O_NOFOLLOW makes open fail when the last part of the path is a symbolic link. O_NONBLOCK keeps
  // it from waiting for a writer when the path is a FIFO, which the test for a regular file then
  // refuses.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return read_error(path, std::strerror(errno));
  // Closes the descriptor on every return below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st{};
  // Asks about the open descriptor, not the path, so the checks apply to the very file that is
  // read, even if the path is replaced in the meantime.
  if (::fstat(fd, &st) != 0) return read_error(path, std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return read_error(path, "not a regular file");
  // The token is a credential: a file someone else could have written, or
  // that others can read, is not trusted.
  if (st.st_uid != ::geteuid()) return read_error(path, "not owned by the current user");
  // The mask includes the setuid, setgid and sticky bits, and the match is exact: 0400 is refused
  // as well.
  if ((st.st_mode & 07777) != 0600) return read_error(path, fmt::format("mode {:04o}, want 0600", st.st_mode & 07777));
  if (static_cast<std::size_t>(st.st_size) > kMaxFileBytes) return read_error(path, "file too large");
  std::string bytes;
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return read_error(path, std::strerror(errno));
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
    // The file can grow after fstat, so the limit is tested again as data arrives; bytes exceeds
    // it by at most one buffer.
    if (bytes.size() > kMaxFileBytes) return read_error(path, "file too large");
  }
  return parse_connection(bytes);
}

ConnectionResult<Connection> read_connection() {
  auto inst = runtime::Instance::current();
  if (!inst) return code(inst.error().message());
  // An empty MORVALIX_CONNECTION_FILE names no file: the instance's own is meant.
  const char* env = std::getenv("MORVALIX_CONNECTION_FILE");
  // Handled before connection_path, which would turn the empty value into an empty path.
  if (env && !*env) return read_connection_file(inst->data_dir / "connection.json");
  return read_connection_file(inst->connection_path());
}

}  // namespace morvalix::runtime
