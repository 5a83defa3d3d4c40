// The client side of SCRAM-SHA-256 (RFC 5802 with RFC 7677's hash), as the
// proxy's upstream session authenticates to a real PostgreSQL server that
// asks for it. Channel binding is never offered ("n,," and "c=biws"): the
// proxy does not claim a binding it has not made. The password is used as
// given, without SASLprep: ASCII passwords are unchanged by it, and a server
// that stored a non-ASCII one normalised will refuse the proof.
// One object per authentication exchange, used by one coroutine at a time.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "common/error/error.h"

namespace morvalix::vault::proxy {

inline constexpr Sentinel ErrScram{"scram authentication failed"};

// The mechanism name in AuthenticationSASL and SASLInitialResponse.
inline constexpr std::string_view kScramSha256{"SCRAM-SHA-256"};

// The most key derivation rounds a server may ask for (PostgreSQL's default
// is 4096): a hostile or misconfigured server cannot hold a thread for
// minutes with one exchange.
inline constexpr long long kMaxScramIterations = 1'000'000;

class ScramClient {
 public:
  // A client with a fresh nonce from the OpenSSL generator and no user name:
  // PostgreSQL takes the user from the StartupMessage and ignores SCRAM's.
  static Result<ScramClient> Start(std::string password);

  // A client with a chosen user name and nonce (a printable text without
  // ','), so an exchange can be reproduced byte for byte.
  ScramClient(std::string user, std::string password, std::string nonce);
  ~ScramClient();
  ScramClient(ScramClient&&) noexcept;
  ScramClient& operator=(ScramClient&&) noexcept;
  ScramClient(const ScramClient&) = delete;
  ScramClient& operator=(const ScramClient&) = delete;

  // "n,,n=<user>,r=<nonce>", the data of SASLInitialResponse.
  std::string ClientFirst() const;

  // Reads the server-first-message (the data of AuthenticationSASLContinue)
  // and answers the client-final-message with the proof (the data of
  // SASLResponse). Once per exchange.
  Result<std::string> ClientFinal(std::string_view server_first);

  // Checks the server-final-message (the data of AuthenticationSASLFinal):
  // the server proves it knows the password too. "e=<reason>" is an error
  // naming the reason.
  Result<void> VerifyServerFinal(std::string_view server_final);

 private:
  enum class Step { first, final, verified, failed };

  std::string user_;
  std::string password_;
  std::string nonce_;
  std::array<unsigned char, 32> server_signature_{};
  Step step_ = Step::first;
};

// Base64 as SCRAM uses it (RFC 4648 with padding). Decoding refuses any
// character outside the alphabet, misplaced padding and a ragged length.
std::string EncodeBase64(std::string_view bytes);
Result<std::string> DecodeBase64(std::string_view text);

}  // namespace morvalix::vault::proxy
