/*
 * Makes a random nonce and the keyed digest that answers it, and checks an answer by computing it
 * afresh, so nothing is kept between calls and whoever sent a nonce must hold on to it until
 * check.
 */
#include "common/linkproof/linkproof.h"

#include <openssl/crypto.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include "common/ids/ids.h"

namespace morvalix::linkproof {

namespace {
constexpr std::string_view kLabel = "morvalix runner link proof\n";
}

Result<std::string> new_nonce() {
  auto n = ids::random_hex(kNonceBytes);
  if (!n) return fail(n.error().wrap("link nonce"));
  return n;
}

bool valid_nonce(std::string_view nonce) {
  if (nonce.size() != 2 * kNonceBytes) return false;
  return nonce.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::string prove(std::string_view token, std::string_view nonce) {
  // The nonce goes in as its hex text, not as decoded bytes, so both ends must use the same
  // digits.
  const std::string message = std::string(kLabel) + std::string(nonce);
  unsigned char mac[SHA256_DIGEST_LENGTH];
  unsigned int len = 0;
  HMAC(EVP_sha256(), token.data(), static_cast<int>(token.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), mac, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * len);
  for (unsigned int i = 0; i < len; ++i) {
    // High half first: 0x1a gives "1a".
    out.push_back(kHex[mac[i] >> 4]);
    out.push_back(kHex[mac[i] & 0xf]);
  }
  return out;
}

bool check(std::string_view token, std::string_view nonce, std::string_view proof) {
  const std::string want = prove(token, nonce);
  // CRYPTO_memcmp reads want.size() bytes from both sides, so a shorter proof must be refused
  // before it.
  if (proof.size() != want.size()) return false;
  return CRYPTO_memcmp(want.data(), proof.data(), want.size()) == 0;
}

}  // namespace morvalix::linkproof
