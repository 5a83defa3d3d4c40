/*
 * Computes the client's half of a SCRAM-SHA-256 exchange. ClientFirst gives the opening text,
 * ClientFinal parses the server's reply, derives the keys and returns the proof, and
 * VerifyServerFinal compares the server's signature with the one ClientFinal stored. step_ keeps
 * the last two in order: once past its step check, each marks the exchange failed and moves it on
 * only at its end, so a refusal midway is final.
 */
#include "server/internal/vault/proxy/scram.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <climits>
#include <utility>

#include "server/internal/vault/proxy/wire.h"

namespace morvalix::vault::proxy {
namespace {

using Key = std::array<unsigned char, 32>;

// The raw bytes of a nonce: libpq sends 18, which base64 makes 24 printable
// characters without ','.
constexpr int kNonceBytes = 18;

// Ties the reason to ErrScram, so a caller can test the kind with is() while the message keeps the
// detail.
std::unexpected<Error> refuse(std::string_view why) { return fail(Error(std::string(why)).also(ErrScram).wrap("scram")); }

Key hmac(const Key& key, std::string_view data) {
  Key out{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out.data(), &len);
  return out;
}

Key sha256(const Key& data) {
  Key out{};
  SHA256(data.data(), data.size(), out.data());
  return out;
}

// "=" and "," are the only characters a SCRAM name must escape.
std::string saslname(std::string_view user) {
  std::string out;
  // One pass over the input, so the '=' written by an escape is not escaped again: "a=b,c" becomes
  // "a=3Db=2Cc".
  for (char c : user) {
    if (c == '=') {
      out += "=3D";
    } else if (c == ',') {
      out += "=2C";
    } else {
      out += c;
    }
  }
  return out;
}

// A printable nonce as RFC 5802 defines it: %x21-7E except ','.
bool printable(std::string_view s) {
  for (char c : s) {
    // Bytes from 0x80 up are refused whether char is signed or not: they are either negative or
    // above 0x7e.
    if (c < 0x21 || c > 0x7e || c == ',') return false;
  }
  return !s.empty();
}

// The value of attribute `name` ("r=...") at the head of `msg`, which moves
// past it and its trailing comma.
bool take(std::string_view& msg, char name, std::string_view& value) {
  // A mismatch leaves msg and value untouched, so the caller may try another attribute on the same
  // text.
  if (msg.size() < 2 || msg[0] != name || msg[1] != '=') return false;
  const auto end = msg.find(',');
  // For "s=abc,i=1" the comma is at 5, so the value is the 3 characters from 2, "abc", and msg
  // becomes "i=1".
  value = msg.substr(2, end == std::string_view::npos ? std::string_view::npos : end - 2);
  msg = end == std::string_view::npos ? std::string_view{} : msg.substr(end + 1);
  return true;
}

}  // namespace

std::string EncodeBase64(std::string_view bytes) {
  // Four characters for each started group of three bytes: 4 bytes give 8, 18 give 24.
  // EVP_EncodeBlock also writes a closing NUL, which falls on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

Result<std::string> DecodeBase64(std::string_view text) {
  // EVP_DecodeBlock skips blanks and counts padding as zero bytes, so the
  // text is checked here and the padding taken off its result.
  if (text.size() % 4 != 0) return fail(ErrBadMessage);
  std::size_t pad = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (c == '=') {
      // Padding may stand only in the last two places: in a text of 4, at index 2 or 3.
      if (i + 2 < text.size()) return fail(ErrBadMessage);
      ++pad;
    } else if (!alpha || pad > 0) {
      return fail(ErrBadMessage);
    }
  }
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return fail(ErrBadMessage);
  // "Zg==" decodes to 3 bytes, and taking off 2 for the padding leaves the single "f".
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

Result<ScramClient> ScramClient::Start(std::string password) {
  unsigned char raw[kNonceBytes];
  if (RAND_bytes(raw, kNonceBytes) != 1) return fail(Error("scram nonce: random bytes unavailable"));
  return ScramClient("", std::move(password),
                     EncodeBase64(std::string_view(reinterpret_cast<const char*>(raw), kNonceBytes)));
}

ScramClient::ScramClient(std::string user, std::string password, std::string nonce)
    : user_(std::move(user)), password_(std::move(password)), nonce_(std::move(nonce)) {}

ScramClient::~ScramClient() {
  // OPENSSL_cleanse is used because a plain memset just before destruction may be optimised away.
  OPENSSL_cleanse(password_.data(), password_.size());
  OPENSSL_cleanse(server_signature_.data(), server_signature_.size());
}

ScramClient::ScramClient(ScramClient&& o) noexcept
    : user_(std::move(o.user_)),
      password_(std::move(o.password_)),
      nonce_(std::move(o.nonce_)),
      server_signature_(o.server_signature_),
      step_(o.step_) {
  // The source has lost its password and nonce, so it is marked failed and both later steps refuse
  // to run on it.
  o.step_ = Step::failed;
}

ScramClient& ScramClient::operator=(ScramClient&& o) noexcept {
  if (this != &o) {
    // The old password is overwritten first, since the move assignment below would drop or reuse
    // its buffer without clearing it.
    OPENSSL_cleanse(password_.data(), password_.size());
    user_ = std::move(o.user_);
    password_ = std::move(o.password_);
    nonce_ = std::move(o.nonce_);
    server_signature_ = o.server_signature_;
    step_ = o.step_;
    o.step_ = Step::failed;
  }
  return *this;
}

std::string ScramClient::ClientFirst() const { return "n,,n=" + saslname(user_) + ",r=" + nonce_; }

Result<std::string> ScramClient::ClientFinal(std::string_view server_first) {
  if (step_ != Step::first) return refuse("server-first out of order");
  step_ = Step::failed;

  // r=<nonce>,s=<salt>,i=<count>[,extensions]; a leading "m=" is a
  // mandatory extension this client does not know, and fails on "r=".
  std::string_view rest = server_first, nonce, salt64, count;
  if (!take(rest, 'r', nonce)) return refuse("server-first has no nonce");
  // The server must repeat our nonce and add at least one character: for a nonce of 20, the
  // combined one has 21 or more and starts with our 20. This ties the reply to this exchange.
  if (nonce.size() <= nonce_.size() || nonce.substr(0, nonce_.size()) != nonce_ || !printable(nonce)) {
    return refuse("server nonce does not extend the client's");
  }
  if (!take(rest, 's', salt64)) return refuse("server-first has no salt");
  auto salt = DecodeBase64(salt64);
  if (!salt || salt->empty()) return refuse("server salt is not base64");
  if (!take(rest, 'i', count)) return refuse("server-first has no iteration count");
  long long iterations = 0;
  for (char c : count) {
    // The bound is tested before each multiplication, so the value never passes INT_MAX * 10 + 9,
    // which fits a long long. The check after the loop catches a last digit that went over.
    if (c < '0' || c > '9' || iterations > INT_MAX) return refuse("bad iteration count");
    iterations = iterations * 10 + (c - '0');
  }
  if (count.empty() || iterations <= 0 || iterations > INT_MAX) return refuse("bad iteration count");
  if (iterations > kMaxScramIterations) return refuse("iteration count too high");

  Key salted{};
  if (PKCS5_PBKDF2_HMAC(password_.data(), static_cast<int>(password_.size()),
                        reinterpret_cast<const unsigned char*>(salt->data()), static_cast<int>(salt->size()),
                        static_cast<int>(iterations), EVP_sha256(), static_cast<int>(salted.size()),
                        salted.data()) != 1) {
    return refuse("derive salted password");
  }
  Key client_key = hmac(salted, "Client Key");
  const Key stored_key = sha256(client_key);
  const Key server_key = hmac(salted, "Server Key");

  // "biws" is base64 of "n,,": the GS2 header, no channel binding.
  std::string final_message = "c=biws,r=" + std::string(nonce);
  // Both sides must sign exactly the same bytes: client-first without its "n,,", the server's
  // message as received, extensions included, and the final message without its proof. That is why
  // ",p=" is added only afterwards.
  const std::string auth_message = ClientFirst().substr(3) + "," + std::string(server_first) + "," + final_message;
  const Key signature = hmac(stored_key, auth_message);
  Key proof{};
  // The server computes the same signature, XORs it with the proof to get the client key back, and
  // compares that key's hash with its stored key.
  for (std::size_t i = 0; i < proof.size(); ++i) proof[i] = client_key[i] ^ signature[i];
  server_signature_ = hmac(server_key, auth_message);

  final_message += ",p=" + EncodeBase64(std::string_view(reinterpret_cast<const char*>(proof.data()), proof.size()));
  // Either of these is enough to make another proof for the same salt and count without the
  // password, so both are overwritten once the proof exists.
  OPENSSL_cleanse(salted.data(), salted.size());
  OPENSSL_cleanse(client_key.data(), client_key.size());
  step_ = Step::final;
  return final_message;
}

Result<void> ScramClient::VerifyServerFinal(std::string_view server_final) {
  if (step_ != Step::final) return refuse("server-final out of order");
  step_ = Step::failed;
  std::string_view rest = server_final, value;
  if (take(rest, 'e', value)) return refuse("server error " + std::string(value));
  if (!take(rest, 'v', value)) return refuse("server-final has no verifier");
  auto got = DecodeBase64(value);
  if (!got) return refuse("server verifier is not base64");
  // The length is compared first because CRYPTO_memcmp reads the full 32 bytes from both sides,
  // and "v=" decodes to none. Its running time does not depend on where the bytes differ.
  if (got->size() != server_signature_.size() ||
      CRYPTO_memcmp(got->data(), server_signature_.data(), server_signature_.size()) != 0) {
    return refuse("server signature does not match");
  }
  step_ = Step::verified;
  return {};
}

}  // namespace morvalix::vault::proxy
