#include "server/internal/runs/token.h"

#include <openssl/evp.h>

#include <array>

#include "common/ids/ids.h"

namespace morvalix::runs {

Result<std::string> NewToken() {
  std::array<unsigned char, kTokenBytes> raw{};
  if (auto r = ids::random_bytes(raw); !r) return fail(r.error().wrap("new run token"));
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve(kTokenChars);
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char b : raw) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlphabet[(acc >> bits) & 0x3F]);
    }
  }
  if (bits > 0) out.push_back(kAlphabet[(acc << (6 - bits)) & 0x3F]);
  return out;
}

std::string TokenDigest(std::string_view token) {
  // Every request to the MCP endpoint digests its bearer. OpenSSL 3 looks
  // EVP_sha256() up in its provider store (a lock and a search) on each use
  // unless the implementation is fetched once; fetched here, the digest is
  // the hashing alone.
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int n = 0;
  EVP_Digest(token.data(), token.size(), md.data(), &n, sha256 ? sha256 : EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (unsigned int i = 0; i < n; ++i) {
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 0xF]);
  }
  return out;
}

}  // namespace morvalix::runs
