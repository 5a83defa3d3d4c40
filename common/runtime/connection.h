// The connection file the server writes into its instance's data folder
// ({"addr", "token"}): read afresh by the runner before every link attempt
// and by the desktop before every probe. The token is a credential, so only a
// regular, non-link file of the user with mode 0600 is read, and only a
// loopback address and the server's own token form are accepted. No state;
// any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace morvalix::runtime {

struct Connection {
  std::string addr;   // "host:port", a loopback IPv4 or ::1 address, as written
  std::string token;  // the server's bearer token: 64 lowercase hex digits
  bool operator==(const Connection&) const = default;
};

// Why the connection could not be read. code: detail is one of
// "connection_invalid", "connection_not_loopback", "connection_token_invalid"
// or an instance code; read and json: detail is the whole text.
struct ConnectionError {
  enum class Kind { code, read, json };
  Kind kind = Kind::code;
  std::string detail;

  const std::string& text() const { return detail; }
};

template <class T>
using ConnectionResult = std::expected<T, ConnectionError>;

// The current instance's connection file (an empty MORVALIX_CONNECTION_FILE
// counts as unset).
ConnectionResult<Connection> read_connection();
// The steps of read_connection after the instance: the file at path.
ConnectionResult<Connection> read_connection_file(const std::filesystem::path& path);
// Parses and checks the file's bytes.
ConnectionResult<Connection> parse_connection(std::string_view bytes);

}  // namespace morvalix::runtime
