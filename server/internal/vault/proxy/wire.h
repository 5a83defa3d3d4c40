// The PostgreSQL protocol (version 3) as far as the vault proxy speaks it:
// the startup-phase packets a client sends before its session exists, the
// password message, and the few backend messages the proxy writes itself
// while it opens a session. Pure functions over bytes, callable from any
// thread; the connections that carry them belong to the proxy's sessions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error/error.h"

namespace morvalix::vault::proxy {

inline constexpr Sentinel ErrUnexpectedStartup{"unexpected startup message"};
inline constexpr Sentinel ErrBadMessage{"malformed message"};

// Request codes of the startup phase; the protocol version 3.0 is the code
// of a StartupMessage.
inline constexpr std::uint32_t kProtocol3 = 196608;
inline constexpr std::uint32_t kCancelRequestCode = 80877102;
inline constexpr std::uint32_t kSSLRequestCode = 80877103;
inline constexpr std::uint32_t kGSSENCRequestCode = 80877104;
// The largest startup packet accepted (the server's own limit): a client
// cannot make the proxy hold more before it has authenticated.
inline constexpr std::uint32_t kMaxStartupPacket = 10000;
// The largest password message accepted.
inline constexpr std::uint32_t kMaxPasswordMessage = 1024;

// The fixed SSLRequest packet sent to a real server before a TLS cancel.
inline constexpr std::string_view kSSLRequest{"\x00\x00\x00\x08\x04\xd2\x16\x2f", 8};

struct Startup {
  enum class Kind { ssl, gssenc, startup, cancel };
  Kind kind = Kind::startup;
  // StartupMessage: the parameters in the order sent.
  std::vector<std::pair<std::string, std::string>> params;
  // CancelRequest: the process id and secret key the client was given.
  std::uint32_t pid = 0;
  std::string secret;

  // The value of a StartupMessage parameter, empty when absent.
  std::string param(std::string_view name) const;
};

// The whole length (the length word included) that a startup packet's first
// four bytes announce; an error for one shorter than its header or longer
// than kMaxStartupPacket.
Result<std::uint32_t> StartupLength(std::string_view first4);

// Reads one whole startup packet (length word included). An unknown request
// code or a malformed parameter list is an error ("unexpected startup message").
Result<Startup> ParseStartup(std::string_view packet);

// The body length (after the type byte and the length word) that a regular
// message's header announces; an error past `limit`.
Result<std::uint32_t> BodyLength(std::string_view header5, std::uint32_t limit);

// The password of a PasswordMessage's body; an error for another message type
// or a body that is not one text ending in a zero byte.
Result<std::string> ParsePassword(char type, std::string_view body);

// Whether a client's password is the entry's proxy key: never for an empty
// key; the comparison looks at every byte whatever the differences.
bool KeyMatches(std::string_view password, std::string_view key);

// Backend messages.
std::string ErrorResponse(std::string_view code, std::string_view message);  // severity FATAL
std::string AuthenticationCleartextPassword();
std::string AuthenticationOk();
std::string ParameterStatus(std::string_view name, std::string_view value);
std::string BackendKeyData(std::uint32_t pid, std::string_view secret);
std::string ReadyForQuery(char status);
// A CancelRequest for a real server.
std::string CancelRequest(std::uint32_t pid, std::string_view secret);

// The authentication phase towards a real server, as a client.
inline constexpr Sentinel ErrUnsupportedAuth{"unsupported authentication request"};

// One Authentication message ('R') of a real server.
struct AuthRequest {
  enum class Kind { ok, cleartext, md5, sasl, sasl_continue, sasl_final };
  Kind kind = Kind::ok;
  std::string md5_salt;                 // md5: the 4 salt bytes
  std::vector<std::string> mechanisms;  // sasl: the mechanisms offered, in order
  std::string data;                     // sasl_continue, sasl_final: the mechanism's data
};

// The request of an Authentication message's body; an error for another
// message type or a malformed body, and "unsupported authentication request"
// for a method the proxy does not speak (Kerberos, GSSAPI, SSPI).
Result<AuthRequest> ParseAuthentication(char type, std::string_view body);

// Frontend messages ('p' in each case; the server knows which from its request).
std::string PasswordMessage(std::string_view password);  // cleartext, or an MD5 answer
std::string SASLInitialResponse(std::string_view mechanism, std::string_view data);
std::string SASLResponse(std::string_view data);

// The answer to an MD5 request: "md5" and the hex of
// md5(hex(md5(password + user)) + salt).
std::string Md5Password(std::string_view user, std::string_view password, std::string_view salt);

}  // namespace morvalix::vault::proxy
