#include "server/internal/staff/integration/telegram/telegram.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <re2/re2.h>

#include "common/ids/ids.h"
#include "common/text/text.h"
#include "server/internal/curlutil/curlutil.h"

namespace morvalix::staff::integration::telegram {

namespace {

constexpr std::string_view kMasked = "\xE2\x80\xA6";  // "…"

std::string replace_all(std::string s, std::string_view what, std::string_view with) {
  if (what.empty()) return s;
  for (auto at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size())) {
    s.replace(at, what.size(), with);
  }
  return s;
}

std::string text_of(const json::Value& v, std::string_view key) {
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

bool ValidToken(std::string_view token) {
  static const RE2 pattern("[0-9]+:[A-Za-z0-9_-]+");
  return RE2::FullMatch(token, pattern);
}

Result<std::string> LinkCode() {
  // Rejection sampling: values of the last partial block of 900000 would
  // make the low codes likelier.
  constexpr std::uint32_t span = kCodeMax - kCodeMin + 1;
  constexpr std::uint32_t limit = UINT32_MAX - (UINT32_MAX % span);
  for (;;) {
    unsigned char b[4];
    if (auto r = ids::random_bytes(b); !r) return fail(r.error().wrap("telegram link code"));
    const std::uint32_t n = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
    if (n >= limit) continue;
    return std::to_string(kCodeMin + n % span);
  }
}

Chat FindChatIn(const json::Value& updates, std::string_view code) {
  if (!updates.is_array()) return {};
  const std::string start = "/start " + std::string(code);
  for (auto it = updates.rbegin(); it != updates.rend(); ++it) {
    if (!it->is_object()) continue;
    auto m = it->find("message");
    if (m == it->end() || !m->is_object()) continue;
    const std::string said(text::trim_space(text_of(*m, "text")));
    if (said != code && said != start) continue;
    auto chat = m->find("chat");
    if (chat == m->end() || !chat->is_object()) continue;
    auto id = chat->find("id");
    if (id == chat->end() || !id->is_number_integer()) continue;
    Chat c{.ID = id->get<std::int64_t>()};
    for (std::string_view key : {"title", "username", "first_name"}) {
      c.Name = text_of(*chat, key);
      if (!c.Name.empty()) break;
    }
    return c;
  }
  return {};
}

Error rejected(std::string description) {
  Error e = Error(std::string(ErrRejected.text) + ": " + description).also(ErrRejected);
  return e.with_detail(std::make_shared<Rejection>(std::move(description)));
}

Client::Client(std::string base, std::chrono::milliseconds timeout) : base_(std::move(base)), timeout_(timeout) {
  curlutil::GlobalInit();
  if (base_.ends_with('/')) base_.pop_back();
}

Result<json::Value> Client::call(const Context& ctx, const std::string& token, std::string_view method,
                                 const std::string& body) {
  curlutil::HeaderList headers;
  // The header list is declared first, so the handle has let go of it (and
  // is back in the pool) before it is freed.
  curlutil::PooledHandle handle(pool_);
  if (!handle || !headers.add("Content-Type: application/json")) return fail(ErrUnreachable);
  CURL* h = handle.get();
  // The URL holds the token: it goes to libcurl and nowhere else.
  const std::string url = base_ + "/bot" + token + "/" + std::string(method);
  curlutil::Capture answer{.cap = kMaxAnswer, .body = {}, .over = false};
  curlutil::SetExchange(h, url, ctx, timeout_, answer);
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curlutil::SetBody(h, body);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  // libcurl's texts can name the URL: none of them is kept.
  if (curl_easy_perform(h) != CURLE_OK) return fail(ErrUnreachable);

  const json::Value v = json::Value::parse(answer.body, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return fail(ErrUnreachable);
  auto ok = v.find("ok");
  if (ok == v.end() || !ok->is_boolean()) return fail(ErrUnreachable);
  if (!ok->get<bool>()) {
    const std::string said = replace_all(text_of(v, "description"), token, kMasked);
    return fail(rejected(said));
  }
  auto result = v.find("result");
  return result == v.end() ? json::Value() : *result;
}

Result<std::string> Client::Bot(const Context& ctx, const std::string& token) {
  auto me = call(ctx, token, "getMe", "{}");
  if (!me) return fail(me.error());
  const std::string name = me->is_object() ? text_of(*me, "username") : "";
  if (name.empty()) return fail(Error("telegram getMe: no username"));
  return name;
}

Result<Chat> Client::FindChat(const Context& ctx, const std::string& token, const std::string& code) {
  // No offset: pending updates are read again each time and none confirmed.
  auto updates = call(ctx, token, "getUpdates", R"({"allowed_updates":["message"]})");
  if (!updates) return fail(updates.error());
  return FindChatIn(*updates, code);
}

Result<void> Client::Send(const Context& ctx, const std::string& token, std::int64_t chat_id,
                          const std::string& text) {
  json::Writer w;
  w.begin_object().key("chat_id").integer(chat_id).member("text", text);
  w.key("link_preview_options").begin_object().member("is_disabled", true).end_object();
  w.end_object();
  auto sent = call(ctx, token, "sendMessage", w.take());
  if (!sent) return fail(sent.error());
  return {};
}

// ---- the integration ----

namespace {

// A token read begun by Prepare: sent by the keychain itself, or made on
// one of Telegram's threads.
struct PendingToken final : Prepared {
  std::function<Result<std::string>()> sent;
  std::future<Result<std::string>> token;
  Result<std::string> get() { return sent ? sent() : token.get(); }
};

}  // namespace

// Threads that read the bot token while a send's earlier work runs. An idle
// one takes the next read; when every one is busy another starts, so a read
// never queues behind a slow one. They stay for the next sends (a thread's
// start costs about what the overlap saves) and end with the integration.
class Telegram::Reads {
 public:
  explicit Reads(Secrets& secrets) : secrets_(secrets) {}
  ~Reads() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
  }
  Reads(const Reads&) = delete;
  Reads& operator=(const Reads&) = delete;

  // The read's outcome to come; nullopt when no thread could be had (the
  // caller reads the token itself).
  std::optional<std::future<Result<std::string>>> start() {
    std::promise<Result<std::string>> done;
    auto outcome = done.get_future();
    std::unique_lock lock(mu_);
    // Each idle thread takes one of the waiting reads.
    if (queued_.size() + 1 > idle_) {
      try {
        threads_.emplace_back([this] { serve(); });
      } catch (const std::system_error&) {
        return std::nullopt;
      }
    }
    queued_.push_back(std::move(done));
    lock.unlock();
    wake_.notify_one();
    return outcome;
  }

 private:
  void serve() {
    std::unique_lock lock(mu_);
    for (;;) {
      ++idle_;
      wake_.wait(lock, [this] { return stopping_ || !queued_.empty(); });
      --idle_;
      if (queued_.empty()) return;
      auto done = std::move(queued_.front());
      queued_.pop_front();
      lock.unlock();
      done.set_value(secrets_.Get(std::string(kAccount)));
      lock.lock();
    }
  }

  Secrets& secrets_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::promise<Result<std::string>>> queued_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

Telegram::Telegram(std::shared_ptr<telegram::API> api, std::shared_ptr<Secrets> secrets, std::shared_ptr<State> state,
                   std::string link_host, std::function<Result<std::string>()> code)
    : api_(std::move(api)),
      secrets_(std::move(secrets)),
      state_(std::move(state)),
      linkHost_(std::move(link_host)),
      code_(code ? std::move(code) : LinkCode),
      reads_(std::make_unique<Reads>(*secrets_)) {}

Telegram::~Telegram() = default;

integration::Spec Telegram::Spec() const {
  return integration::Spec{.ID = std::string(kID),
                           .Kind = std::string(kChannel),
                           .Agent = {},
                           .Account = {Field{.Key = "token", .Type = "secret", .Required = true}}};
}

integration::Status Telegram::status(const Link& link) const {
  if (link.ChatID != 0) return {.Connected = true, .Account = "@" + link.Bot + " \xC2\xB7 " + link.Chat};
  if (link.Bot.empty()) return {};
  return {.Connected = false,
          .Account = "@" + link.Bot,
          .Next = "/start " + link.Code,
          .URL = "https://" + linkHost_ + "/" + link.Bot + "?start=" + link.Code};
}

Result<std::optional<Link>> Telegram::load(const Context& ctx) {
  json::Ordered v;
  auto found = state_->LoadState(ctx, kID, v);
  if (!found) return fail(found.error());
  if (!*found) return std::optional<Link>{};
  if (!v.is_object()) return fail(Error("telegram link: not an object"));
  Link l;
  auto str = [&](const char* k) { return v.contains(k) && v[k].is_string() ? v[k].get<std::string>() : ""; };
  l.Bot = str("bot");
  l.Code = str("code");
  l.Chat = str("chat");
  if (v.contains("chat_id") && v["chat_id"].is_number_integer()) l.ChatID = v["chat_id"].get<std::int64_t>();
  return std::optional<Link>{std::move(l)};
}

Result<void> Telegram::save(const Context& ctx, const Link& l) {
  json::Ordered v = json::Ordered::object();
  v["bot"] = l.Bot;
  v["code"] = l.Code;
  v["chat_id"] = l.ChatID;
  v["chat"] = l.Chat;
  return state_->SaveState(ctx, kID, v);
}

Result<Telegram::Linked> Telegram::linked(const Context& ctx) { return linked(ctx, nullptr); }

Result<Telegram::Linked> Telegram::linked(const Context& ctx, std::unique_ptr<Prepared> prepared) {
  auto l = load(ctx);
  if (!l) return fail(l.error());
  if (!*l) return fail(ErrNotConnected);
  // Asked every time: a token removed from the keychain by any program
  // stops the very next message.
  auto* pending = dynamic_cast<PendingToken*>(prepared.get());
  auto token = pending ? pending->get() : secrets_->Get(std::string(kAccount));
  if (!token) return fail(ErrNotConnected);
  return Linked{std::move(**l), std::move(*token)};
}

Result<integration::Status> Telegram::Status(const Context& ctx) {
  auto l = load(ctx);
  if (!l) return fail(l.error());
  return status(l->value_or(Link{}));
}

Result<integration::Status> Telegram::Connect(const Context& ctx, const std::map<std::string, std::string>& fields) {
  auto it = fields.find("token");
  const std::string token = it == fields.end() ? "" : it->second;
  // Only a bot token's own characters go into the request path.
  if (!ValidToken(token)) return fail(rejected("this is not a bot token"));
  auto bot = api_->Bot(ctx, token);
  if (!bot) return fail(bot.error());
  if (auto r = secrets_->Put(std::string(kAccount), token); !r) return fail(r.error());
  auto code = code_();
  if (!code) return fail(code.error());
  const Link l{.Bot = *bot, .Code = *code};
  if (auto r = save(ctx, l); !r) return fail(r.error());
  return status(l);
}

Result<integration::Status> Telegram::Check(const Context& ctx) {
  auto got = linked(ctx);
  if (!got) return fail(got.error());
  Link& l = got->link;
  if (l.ChatID != 0) return status(l);
  auto chat = api_->FindChat(ctx, got->token, l.Code);
  if (!chat) return fail(chat.error());
  if (chat->ID == 0) return status(l);
  l.ChatID = chat->ID;
  l.Chat = chat->Name;
  l.Code.clear();
  if (auto r = save(ctx, l); !r) return fail(r.error());
  return status(l);
}

Result<void> Telegram::Disconnect(const Context& ctx) {
  if (auto r = secrets_->Delete(std::string(kAccount)); !r) return r;
  return state_->DeleteState(ctx, kID);
}

Result<void> Telegram::Send(const Context& ctx, const Target& target, const Message& message) {
  return SendPrepared(ctx, target, message, nullptr);
}

std::unique_ptr<Prepared> Telegram::Prepare(const Context& /*ctx*/) {
  auto p = std::make_unique<PendingToken>();
  // Sent by the keychain from this thread, the read needs no hand-off to a
  // thread of ours and back, which cost a send two wake-ups.
  if (auto sent = secrets_->Begin(std::string(kAccount))) {
    p->sent = std::move(*sent);
    return p;
  }
  auto token = reads_->start();
  if (!token) return nullptr;
  p->token = std::move(*token);
  return p;
}

Result<void> Telegram::SendPrepared(const Context& ctx, const Target& target, const Message& message,
                                    std::unique_ptr<Prepared> prepared) {
  auto got = linked(ctx, std::move(prepared));
  if (!got) return fail(got.error());
  if (got->link.ChatID == 0) return fail(ErrNotConnected);
  std::string text = message.Title.empty() ? message.Text : message.Title + "\n" + message.Text;
  return api_->Send(ctx, got->token, got->link.ChatID, target.AgentName + ": " + text);
}

}  // namespace morvalix::staff::integration::telegram
