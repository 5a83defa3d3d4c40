// The Telegram channel: staff agents' messages reach the user through a bot
// the user made. Client calls the Telegram Bot API (getMe, getUpdates,
// sendMessage); Telegram is the integration, a Channel and a Connector:
// connecting keeps the bot token in the keychain and shows a six-digit link
// code, a check finds the chat that sent the code and remembers it in the
// integration state, and every message goes to that one chat.
//
// The bot token is a secret: it reaches only the keychain and the request
// path, never the database, a log or an error text (Telegram's own
// descriptions have it masked). The link state is read and written whole,
// and each call is bounded by its context and the client's time-out. The
// token is read from the keychain for every call that needs it and never
// kept, so removing it there (by any program) stops the next message; a
// send may begin that read early (Prepare), so it runs while the send's
// earlier work does: sent by the keychain from the caller's thread when it
// can, else on threads Telegram keeps for it. Beside those threads Telegram
// holds no state of its own: any thread may call.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/context/context.h"
#include "common/error/error.h"
#include "common/json/json.h"
#include "server/internal/curlutil/curlutil.h"
#include "server/internal/staff/integration/integration.h"

namespace morvalix::staff::integration::telegram {

inline constexpr Sentinel ErrUnreachable{"telegram_unreachable: Telegram did not answer; try again later"};
// Telegram's own refusals: "telegram_rejected: <description>".
inline constexpr Sentinel ErrRejected{"telegram_rejected"};

// What a refusal carries: Telegram's description, the token masked.
struct Rejection : ErrorDetail {
  explicit Rejection(std::string d) : description(std::move(d)) {}
  std::string description;
};
// The refusal error with its text and its Rejection.
Error rejected(std::string description);

// The integration's id, and the keychain item of its bot token.
inline constexpr std::string_view kID = "telegram";
inline constexpr std::string_view kAccount = "staff-telegram";
// Telegram's public endpoints, the defaults of their settings.
inline constexpr std::string_view kDefaultBase = "https://api.telegram.org";
inline constexpr std::string_view kDefaultLinkHost = "t.me";
inline constexpr std::chrono::seconds kTimeout{20};
// The most of an answer's body that is read.
inline constexpr std::size_t kMaxAnswer = 1u << 20;
// Link codes are drawn from this range.
inline constexpr std::uint32_t kCodeMin = 100000;
inline constexpr std::uint32_t kCodeMax = 999999;

// A chat that sent the link code; ID 0 when none did.
struct Chat {
  std::int64_t ID = 0;
  std::string Name;
  bool operator==(const Chat&) const = default;
};

// The Bot API as Telegram uses it; Client is the real one.
class API {
 public:
  virtual ~API() = default;
  // The bot's user name.
  virtual Result<std::string> Bot(const Context& ctx, const std::string& token) = 0;
  virtual Result<Chat> FindChat(const Context& ctx, const std::string& token, const std::string& code) = 0;
  virtual Result<void> Send(const Context& ctx, const std::string& token, std::int64_t chat_id,
                            const std::string& text) = 0;
};

// POST <base>/bot<token>/<method> with a JSON body, 20 s, at most 1 MiB read.
// Transport failures and undecodable answers are ErrUnreachable, whose text
// never carries libcurl's (which could hold the URL, and so the token).
// Idle handles are kept in a pool, so a send finds the connection (and its
// TLS session) of the one before it open; any thread may call.
class Client final : public API {
 public:
  explicit Client(std::string base = std::string(kDefaultBase),
                  std::chrono::milliseconds timeout = std::chrono::milliseconds(kTimeout));
  Result<std::string> Bot(const Context& ctx, const std::string& token) override;
  Result<Chat> FindChat(const Context& ctx, const std::string& token, const std::string& code) override;
  Result<void> Send(const Context& ctx, const std::string& token, std::int64_t chat_id,
                    const std::string& text) override;

 private:
  // The answer's "result" when "ok" is true.
  Result<json::Value> call(const Context& ctx, const std::string& token, std::string_view method,
                           const std::string& body);

  std::string base_;
  std::chrono::milliseconds timeout_;
  curlutil::HandlePool pool_;
};

// The chat of the newest update whose message text, trimmed, is the code or
// "/start " and the code; named by its title, else its username, else its
// first name. ID 0 when none is.
Chat FindChatIn(const json::Value& updates, std::string_view code);

// Whether the text reads as a bot token: digits, ":", then letters, digits,
// "_" and "-". Anything else never goes into a request path.
bool ValidToken(std::string_view token);

// A link code, uniform in kCodeMin..kCodeMax from the system's random source.
Result<std::string> LinkCode();

// What is kept under the state "telegram".
struct Link {
  std::string Bot;   // without "@"
  std::string Code;  // emptied once the chat is linked
  std::int64_t ChatID = 0;
  std::string Chat;
};

class Telegram final : public Channel, public Connector {
 public:
  // `link_host` is the host of the start links shown to the user; `code`
  // draws link codes (LinkCode when empty).
  Telegram(std::shared_ptr<telegram::API> api, std::shared_ptr<Secrets> secrets, std::shared_ptr<State> state,
           std::string link_host = std::string(kDefaultLinkHost), std::function<Result<std::string>()> code = {});
  ~Telegram() override;
  Telegram(const Telegram&) = delete;
  Telegram& operator=(const Telegram&) = delete;

  integration::Spec Spec() const override;
  Result<integration::Status> Status(const Context& ctx) override;
  // Asks Telegram for the bot, keeps the token, then a fresh link with a new
  // code (a chat linked before is dropped).
  Result<integration::Status> Connect(const Context& ctx, const std::map<std::string, std::string>& fields) override;
  // Links the chat that sent the code, when one has.
  Result<integration::Status> Check(const Context& ctx) override;
  Result<void> Disconnect(const Context& ctx) override;
  // "<agent>: <title>\n<text>" (or "<agent>: <text>") to the linked chat.
  Result<void> Send(const Context& ctx, const Target& target, const Message& message) override;
  // Begins the token's read (sent from here, or on a helper thread), so a
  // send finds it read (or nearly) after the sends before it and its link's
  // read.
  std::unique_ptr<Prepared> Prepare(const Context& ctx) override;
  Result<void> SendPrepared(const Context& ctx, const Target& target, const Message& message,
                            std::unique_ptr<Prepared> prepared) override;

  // The status a link shows.
  integration::Status status(const Link& link) const;

 private:
  struct Linked {
    Link link;
    std::string token;
  };
  Result<std::optional<Link>> load(const Context& ctx);
  // The link and its token; ErrNotConnected when either is missing.
  Result<Linked> linked(const Context& ctx);
  // As linked, with the token from `token` when it is set, else read now.
  Result<Linked> linked(const Context& ctx, std::unique_ptr<Prepared> token);
  class Reads;
  Result<void> save(const Context& ctx, const Link& link);

  std::shared_ptr<telegram::API> api_;
  std::shared_ptr<Secrets> secrets_;
  std::shared_ptr<State> state_;
  std::string linkHost_;
  std::function<Result<std::string>()> code_;
  // Last: its threads use secrets_ and are joined before it goes.
  std::unique_ptr<Reads> reads_;
};

}  // namespace morvalix::staff::integration::telegram
