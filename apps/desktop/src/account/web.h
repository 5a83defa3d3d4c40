// The account service over HTTPS: the one AccountProvider. Each request is
// made on a transfer of its own with the same settings: no proxy (neither
// the environment's nor any other), no redirect followed (a 3xx is the
// answer), 15 s for the whole request with its body, no header or user agent
// but those the request needs, TLS checked against the system's store (the
// settings' CA file in tests), TLS 1.2 at the least. An answer is read up
// to 1 MiB; a longer one counts as unreadable. A Web holds no changing
// state: any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/url/url.hpp>

#include "apps/desktop/src/account/form.h"
#include "apps/desktop/src/account/provider.h"

namespace morvalix::desktop::account {

inline constexpr auto kRequestTimeout = std::chrono::seconds(15);
inline constexpr std::size_t kAnswerLimit = 1u << 20;

class Web : public AccountProvider {
 public:
  // An accepted base address (connect() checks it); its path is "/".
  Web(boost::urls::url url, Settings settings) : url_(std::move(url)), settings_(std::move(settings)) {}

  std::string identity() const override;
  Result<Session> refresh(std::string_view refresh_token) const override;
  Result<void> revoke(std::string_view refresh_token) const override;
  Result<User> profile(const Session& session) const override;
  // POST of the validated report as JSON to "api/feedback" with the access
  // token; the answer's status (and a 429's Retry-After) decides the failure.
  feedback::Answer<std::string> feedback(const Session& session, const json::Ordered& report) const override;
  Result<void> validate_issuer(const std::optional<std::string>& issuer) const override;
  Result<std::string> authorize(const AuthorizeRequest& request) const override;
  Result<Session> exchange(std::string_view code, std::string_view verifier,
                           std::string_view redirect_uri) const override;
  std::string completion(std::string_view language, const std::optional<std::string>& error) const override;

  // An answer whose head arrived. `readable` is false when the body was not
  // wanted, ran past kAnswerLimit or did not arrive in time.
  struct Answer {
    long status = 0;
    std::string body;
    bool readable = false;
    // The final head's Retry-After, trimmed; only when it is all visible
    // ASCII and tabs.
    std::optional<std::string> retry_after;
  };

  // POST of the form client_id=<client id> followed by `pairs` to the base
  // address + `path`; the body is read when `wanted` says so for the status.
  // ErrConnectionFailed when the request or the answer's head failed.
  Result<Answer> post(std::string_view path, const form::Pairs& pairs,
                      const std::function<bool(long)>& wanted) const;
  // The token endpoint with these pairs, its answer mapped to a Session or a code.
  Result<Session> tokens(const form::Pairs& pairs) const;

 private:
  Result<Answer> send(std::string_view path, std::string_view authorization, const std::string* body,
                      std::string_view content_type, const std::function<bool(long)>& wanted) const;

  boost::urls::url url_;
  Settings settings_;
};

// The seconds a 429's Retry-After asks for: digits (an optional "+" first)
// that fit in 64 bits, at least 1; else an HTTP or RFC 2822 date, the whole
// seconds from `now` to it, at least 1; else, or without one, 60.
std::uint64_t retry_after_seconds(const std::optional<std::string>& value, std::int64_t now);

// The feedback failure of a refused report: the body's "code" when it is one
// the status may carry, else the status's own code.
std::string_view feedback_code(long status, const std::optional<std::string>& body_code);

// A Web for the configured address: ErrDisabled without one, ErrInvalidUrl
// unless it is an absolute https URL without user, password, query or
// fragment whose path is "/" (an empty path counts as "/"),
// ErrConnectionFailed when no HTTP transfer can be made.
Result<Web> connect(const Settings& s);

}  // namespace morvalix::desktop::account
