/*
 * Turns PostgreSQL protocol bytes into checked values and builds the messages sent back, with no
 * state kept between calls. Incoming data takes two steps: StartupLength or BodyLength reads the
 * announced size from a header, then ParseStartup, ParsePassword or ParseAuthentication takes the
 * whole packet or body. Parsers copy what they keep, so results outlive the input buffer. Outgoing
 * typed messages all pass through one framing helper, while a cancel request, which has no type
 * byte, is assembled by hand.
 */
#include "server/internal/vault/proxy/wire.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace morvalix::vault::proxy {
namespace {

// Reads a big-endian word; `b` must hold at least 4 bytes, which callers check first. The casts
// through unsigned char stop a byte such as 0xd2 from sign-extending and flooding the higher bits.
std::uint32_t be32(std::string_view b) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(b[0])) << 24) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(b[1])) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(b[2])) << 8) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[3]));
}

void put32(std::string& out, std::uint32_t v) {
  out += static_cast<char>((v >> 24) & 0xff);
  out += static_cast<char>((v >> 16) & 0xff);
  out += static_cast<char>((v >> 8) & 0xff);
  out += static_cast<char>(v & 0xff);
}

// A typed backend message: type byte, length word (itself included), body.
std::string message(char type, std::string_view body) {
  std::string out;
  out.reserve(5 + body.size());
  out += type;
  // The length counts its own 4 bytes but not the type byte: a 1-byte body is announced as 5 and
  // takes 6 bytes in all.
  put32(out, static_cast<std::uint32_t>(body.size() + 4));
  out.append(body);
  return out;
}

// `s` must hold no zero byte of its own, or the reader would see the field end there.
std::string cstr(std::string_view s) {
  std::string out(s);
  out += '\0';
  return out;
}

}  // namespace

std::string Startup::param(std::string_view name) const {
  for (const auto& [k, v] : params) {
    // The first match wins when a name was sent twice, and an empty value looks the same as an
    // absent one.
    if (k == name) return v;
  }
  return "";
}

Result<std::uint32_t> StartupLength(std::string_view first4) {
  if (first4.size() < 4) return fail(ErrUnexpectedStartup);
  const std::uint32_t n = be32(first4);
  // 8 is the length word plus the request code, so an accepted length guarantees that ParseStartup
  // can read both.
  if (n < 8 || n > kMaxStartupPacket) return fail(ErrUnexpectedStartup);
  return n;
}

Result<Startup> ParseStartup(std::string_view packet) {
  auto n = StartupLength(packet);
  if (!n) return fail(n.error());
  // The packet must be exactly as long as it announces; this also makes the fixed offsets 4 and 8
  // below valid.
  if (packet.size() != *n) return fail(ErrUnexpectedStartup);
  const std::uint32_t code = be32(packet.substr(4));
  std::string_view rest = packet.substr(8);
  Startup s;
  switch (code) {
    case kSSLRequestCode:
    case kGSSENCRequestCode:
      // These requests are the 8-byte header alone.
      if (!rest.empty()) return fail(ErrUnexpectedStartup);
      s.kind = code == kSSLRequestCode ? Startup::Kind::ssl : Startup::Kind::gssenc;
      return s;
    case kCancelRequestCode:
      // The process id, then the secret key: 4 bytes in protocol 3.0.
      if (rest.size() < 8) return fail(ErrUnexpectedStartup);
      s.kind = Startup::Kind::cancel;
      s.pid = be32(rest);
      // Everything after the process id is kept, so a key longer than 4 bytes survives whole.
      s.secret = std::string(rest.substr(4));
      return s;
    case kProtocol3:
      break;
    default:
      return fail(ErrUnexpectedStartup);
  }
  // Pairs of zero-terminated name and value, then one more zero byte.
  while (!rest.empty() && rest.front() != '\0') {
    // For "user\0bob\0\0", name_end is 4 and value_end 8; dropping 9 bytes leaves the single
    // closing zero. An empty value is accepted, while an empty name ends the loop.
    const auto name_end = rest.find('\0');
    if (name_end == std::string_view::npos) return fail(ErrUnexpectedStartup);
    const auto value_end = rest.find('\0', name_end + 1);
    if (value_end == std::string_view::npos) return fail(ErrUnexpectedStartup);
    s.params.emplace_back(std::string(rest.substr(0, name_end)),
                          std::string(rest.substr(name_end + 1, value_end - name_end - 1)));
    rest.remove_prefix(value_end + 1);
  }
  // Refuses both a missing closing zero and bytes after it. The explicit size matters: a plain
  // "\0" literal would convert to an empty view.
  if (rest != std::string_view("\0", 1)) return fail(ErrUnexpectedStartup);
  s.kind = Startup::Kind::startup;
  return s;
}

Result<std::uint32_t> BodyLength(std::string_view header5, std::uint32_t limit) {
  if (header5.size() < 5) return fail(ErrBadMessage);
  const std::uint32_t n = be32(header5.substr(1));
  // Testing n < 4 first keeps the unsigned subtraction from wrapping to a huge length. A length
  // word of 9 yields a body of 5.
  if (n < 4 || n - 4 > limit) return fail(ErrBadMessage);
  return n - 4;
}

Result<std::string> ParsePassword(char type, std::string_view body) {
  if (type != 'p' || body.empty() || body.back() != '\0') return fail(ErrBadMessage);
  body.remove_suffix(1);
  // Only the final zero may be present, so nothing can hide behind an earlier one. A body of just
  // that zero gives an empty password.
  if (body.find('\0') != std::string_view::npos) return fail(ErrBadMessage);
  return std::string(body);
}

bool KeyMatches(std::string_view password, std::string_view key) {
  // Sizes must agree before the comparison, which reads key.size() bytes from both sides.
  if (key.empty() || password.size() != key.size()) return false;
  return CRYPTO_memcmp(password.data(), key.data(), key.size()) == 0;
}

std::string ErrorResponse(std::string_view code, std::string_view message_text) {
  // Each field is a letter and a zero-terminated text, and the last zero closes the list. The zero
  // after FATAL is added as a string because a literal would be cut at it.
  return message('E', "SFATAL" + std::string(1, '\0') + "C" + cstr(code) + "M" + cstr(message_text) + '\0');
}

std::string AuthenticationCleartextPassword() {
  std::string body;
  put32(body, 3);
  return message('R', body);
}

std::string AuthenticationOk() {
  std::string body;
  put32(body, 0);
  return message('R', body);
}

std::string ParameterStatus(std::string_view name, std::string_view value) {
  return message('S', cstr(name) + cstr(value));
}

std::string BackendKeyData(std::uint32_t pid, std::string_view secret) {
  std::string body;
  put32(body, pid);
  body.append(secret);
  return message('K', body);
}

std::string ReadyForQuery(char status) { return message('Z', std::string(1, status)); }

std::string CancelRequest(std::uint32_t pid, std::string_view secret) {
  std::string out;
  // 12 covers the length, code and process id words; a 4-byte secret gives 16.
  put32(out, static_cast<std::uint32_t>(12 + secret.size()));
  put32(out, kCancelRequestCode);
  put32(out, pid);
  out.append(secret);
  return out;
}

namespace {

// Authentication request codes of protocol 3.
constexpr std::uint32_t kAuthOk = 0;
constexpr std::uint32_t kAuthCleartext = 3;
constexpr std::uint32_t kAuthMd5 = 5;
constexpr std::uint32_t kAuthSASL = 10;
constexpr std::uint32_t kAuthSASLContinue = 11;
constexpr std::uint32_t kAuthSASLFinal = 12;

std::string md5_hex(std::string_view data) {
  unsigned char digest[16];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_md5(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    // High half first, so 0x4f becomes "4f" and the 16-byte digest 32 characters.
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xf];
  }
  return out;
}

}  // namespace

// Fails with ErrBadMessage when the layout is wrong, but with ErrUnsupportedAuth when the code is
// merely one not handled here.
Result<AuthRequest> ParseAuthentication(char type, std::string_view body) {
  if (type != 'R' || body.size() < 4) return fail(ErrBadMessage);
  const std::uint32_t code = be32(body);
  body.remove_prefix(4);
  AuthRequest r;
  switch (code) {
    case kAuthOk:
    case kAuthCleartext:
      if (!body.empty()) return fail(ErrBadMessage);
      r.kind = code == kAuthOk ? AuthRequest::Kind::ok : AuthRequest::Kind::cleartext;
      return r;
    case kAuthMd5:
      // The salt is raw bytes that may include zeros, so its size is checked rather than a
      // terminator.
      if (body.size() != 4) return fail(ErrBadMessage);
      r.kind = AuthRequest::Kind::md5;
      r.md5_salt = std::string(body);
      return r;
    case kAuthSASL:
      // Zero-terminated names, then one more zero byte; at least one name.
      r.kind = AuthRequest::Kind::sasl;
      while (!body.empty() && body.front() != '\0') {
        const auto end = body.find('\0');
        if (end == std::string_view::npos) return fail(ErrBadMessage);
        r.mechanisms.emplace_back(body.substr(0, end));
        body.remove_prefix(end + 1);
      }
      if (r.mechanisms.empty() || body != std::string_view("\0", 1)) return fail(ErrBadMessage);
      return r;
    case kAuthSASLContinue:
    case kAuthSASLFinal:
      r.kind = code == kAuthSASLContinue ? AuthRequest::Kind::sasl_continue : AuthRequest::Kind::sasl_final;
      // The mechanism's data runs to the end of the body and is passed on unchecked.
      r.data = std::string(body);
      return r;
    default:
      return fail(ErrUnsupportedAuth);
  }
}

std::string PasswordMessage(std::string_view password) { return message('p', cstr(password)); }

std::string SASLInitialResponse(std::string_view mechanism, std::string_view data) {
  std::string body = cstr(mechanism);
  // The data has its own length word because it follows a zero-terminated name; SASLResponse needs
  // none, as its data fills the body.
  put32(body, static_cast<std::uint32_t>(data.size()));
  body.append(data);
  return message('p', body);
}

std::string SASLResponse(std::string_view data) { return message('p', data); }

std::string Md5Password(std::string_view user, std::string_view password, std::string_view salt) {
  std::string inner(password);
  inner.append(user);
  // The salt is appended to the hex text of the first digest, not to its raw bytes. The result is
  // 35 characters, ready for PasswordMessage.
  std::string outer = md5_hex(inner);
  outer.append(salt);
  std::string out = "md5" + md5_hex(outer);
  // Wiped only after their last use. The first digest needs it too, since it is enough to answer
  // any salt without the password.
  OPENSSL_cleanse(inner.data(), inner.size());
  OPENSSL_cleanse(outer.data(), outer.size());
  return out;
}

}  // namespace morvalix::vault::proxy
