// Minisign keys and signatures made in a test with libsodium, in the files'
// own text forms, base64-encoded as the configuration and the feed carry
// them: the public key file for "pubkey", the .minisig text for "signature".
#pragma once

#include <sodium.h>

#include <cstdlib>

#include <string>
#include <string_view>

namespace morvalix::desktop::updater::test {

inline std::string base64(std::string_view raw) {
  std::string out(sodium_base64_ENCODED_LEN(raw.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(raw.data()), raw.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

struct Keys {
  Keys() {
    if (sodium_init() < 0) std::abort();
    crypto_sign_keypair(pk, sk);
    randombytes_buf(key_id, sizeof key_id);
  }
  // Base64 of the public key file.
  std::string pubkey() const {
    const std::string raw = std::string("Ed") + std::string(reinterpret_cast<const char*>(key_id), sizeof key_id) +
                            std::string(reinterpret_cast<const char*>(pk), sizeof pk);
    return base64("untrusted comment: minisign public key\n" + base64(raw) + "\n");
  }
  // Base64 of the .minisig text over content: prehashed ("ED") unless
  // legacy; forged puts another trusted comment under the global signature.
  std::string sign(std::string_view content, bool legacy = false, bool forged = false) const {
    unsigned char sig[crypto_sign_BYTES];
    if (legacy) {
      crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(content.data()), content.size(), sk);
      return signature_file(sig, true, forged);
    }
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(content.data()), content.size(),
                       nullptr, 0);
    return sign_digest(digest, forged);
  }
  // The prehashed signature of content whose BLAKE2b-512 digest is given.
  std::string sign_digest(const unsigned char (&digest)[crypto_generichash_BYTES_MAX], bool forged = false) const {
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, digest, sizeof digest, sk);
    return signature_file(sig, false, forged);
  }
  std::string signature_file(const unsigned char (&sig)[crypto_sign_BYTES], bool legacy, bool forged) const {
    const std::string sig_text(reinterpret_cast<const char*>(sig), crypto_sign_BYTES);
    const std::string comment = "timestamp:1700000000\tfile:archive.tar.gz";
    const std::string signed_text = sig_text + comment;
    unsigned char global[crypto_sign_BYTES];
    crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char*>(signed_text.data()), signed_text.size(),
                         sk);
    const std::string line = std::string(legacy ? "Ed" : "ED") +
                             std::string(reinterpret_cast<const char*>(key_id), sizeof key_id) + sig_text;
    return base64("untrusted comment: signature from minisign secret key\n" + base64(line) + "\ntrusted comment: " +
                  (forged ? comment + "\tadmin:1" : comment) + "\n" +
                  base64(std::string(reinterpret_cast<const char*>(global), sizeof global)) + "\n");
  }
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  unsigned char key_id[8];
};

}  // namespace morvalix::desktop::updater::test
