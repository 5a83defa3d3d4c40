/*
 * Turns raw bytes into unpadded base64url text; secret() feeds it 32 bytes of entropy and
 * challenge() a SHA-256 digest, so either result is 43 characters that fit in a URL unescaped.
 */
#include "apps/desktop/src/account/pkce.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <array>

#include "apps/desktop/src/account/provider.h"

namespace morvalix::desktop::account::pkce {

std::string base64url(std::span<const unsigned char> bytes) {
  // EVP_EncodeBlock writes four characters for each started group of three bytes and then a NUL,
  // hence the extra one: 32 bytes need 4 * 11 + 1 = 45.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

Result<std::string> secret() {
  std::array<unsigned char, 32> bytes{};
  if (::getentropy(bytes.data(), bytes.size()) != 0) return fail(ErrRandomFailed);
  return base64url(bytes);
}

std::string challenge(std::string_view verifier) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  EVP_Digest(verifier.data(), verifier.size(), digest.data(), &len, EVP_sha256(), nullptr);
  return base64url(std::span<const unsigned char>(digest.data(), len));
}

}  // namespace morvalix::desktop::account::pkce
