/*
 * Keeps the table of browser sessions and takes each one from grant to end. StartSession only
 * records a session and its token; ServeHTTP checks a request against them, launches Chrome if
 * none is alive, and hands the socket to serve_client. Targets created there come back to adopt,
 * which registers each as a tab on its own thread. EndSession removes the session from the table,
 * waits for launches and adoptions, then closes tabs, clients and Chrome. The flags and condition
 * variable in Session keep these threads in step.
 */
#include <thread>

#include "common/ids/ids.h"
#include "common/log/log.h"
#include "server/internal/auth/middleware.h"
#include "server/internal/browser/sessions/session.h"
#include "server/internal/httpapi/reply/reply.h"

namespace morvalix::browser::sessions {

namespace reply = httpapi::reply;

namespace {

using namespace std::chrono_literals;

// Taking a client's new target as a tab: the attach and the page's set-up.
constexpr auto kAdoptLimit = 30s;
// How long a failed session's end lets a tab still being taken finish: a
// check can fail right after its page loads, before this side has the tab
// its last picture comes from.
constexpr auto kFailedAdoptWait = 5s;

// Encodes six bits at a time: 32 bytes are 256 bits, which give 42 full characters and 4 bits
// over, so the token has 43 characters.
Result<std::string> new_token() {
  std::array<unsigned char, kTokenBytes> raw{};
  if (auto r = ids::random_bytes(raw); !r) return fail(r.error().wrap("session token"));
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  // base64url without padding.
  std::string out;
  // Older bits fall off the top of the unsigned value without harm, since at most 12 are pending
  // at a time.
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char b : raw) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlphabet[(acc >> bits) & 0x3f]);
    }
  }
  // Pads the leftover bits with zeros on the right: the last 4 bits are shifted by 2 to fill a
  // character.
  if (bits > 0) out.push_back(kAlphabet[(acc << (6 - bits)) & 0x3f]);
  return out;
}

}  // namespace

std::shared_ptr<Service> Service::New(const Context& ctx, Options opts) {
  return std::make_shared<Service>(ctx, std::move(opts));
}

Service::Service(const Context& ctx, Options opts) : ctx_(ctx), opts_(std::move(opts)) {}

Service::~Service() { Close(); }

std::optional<Grant> Service::StartSession(const std::string& id, const std::string& project,
                                           const std::string& thread, const std::string& label,
                                           const std::string& owner_kind) {
  std::lock_guard lock(mu_);
  if (closed_ || id.empty()) return std::nullopt;
  const std::string cdp = "ws://" + opts_.Addr + std::string(kRoute) + id;
  // A repeated id gets the first token back, and the other arguments of the later call are
  // ignored.
  if (auto it = sessions_.find(id); it != sessions_.end()) return Grant{cdp, it->second->token};
  auto token = new_token();
  if (!token) {
    log::error("start browser session", {{"session", id}, {"err", token.error().message()}});
    return std::nullopt;
  }
  auto s = std::make_shared<Session>();
  s->id = id;
  s->project = project;
  s->thread = thread;
  s->label = label;
  s->owner_kind = owner_kind;
  s->token = *token;
  std::tie(s->ctx, s->cancel) = ctx_.with_cancel();
  sessions_.emplace(id, s);
  return Grant{cdp, s->token};
}

// The returned pointer outlives the table entry, so a caller may hold a session that has since
// ended and must check ended under its mutex.
std::shared_ptr<Session> Service::find(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second;
}

std::vector<attachments::AttachmentRef> Service::EndSession(const std::string& id, bool failed) {
  std::shared_ptr<Session> s;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return {};
    s = std::move(it->second);
    sessions_.erase(it);
    // Raised under the same lock as the erase, so Close sees a session either in the table or in
    // this count.
    ++ending_;
  }
  // Lowers the count on every way out. Being declared before proc, peers and adopters, it is
  // destroyed after them, so Close does not return while they are still being released.
  struct Ended {
    Service& svc;
    ~Ended() {
      std::lock_guard lock(svc.mu_);
      if (--svc.ending_ == 0) svc.ended_.notify_all();
    }
  } ended{*this};
  std::unique_ptr<chromium::chrome::Process> proc;
  std::vector<std::weak_ptr<Peer>> peers;
  std::vector<std::thread> adopters;
  {
    std::unique_lock lock(s->mu);
    // Set before the waits below release the mutex, so no new adoption or launch can begin
    // meanwhile.
    s->ended = true;
    // A failed session gives its tabs up to five seconds to settle before the cancel; any other is
    // cancelled at once.
    if (failed) s->cv.wait_for(lock, kFailedAdoptWait, [&] { return s->adopting == 0; });
    s->cancel();
    // A Chrome starting or a tab being taken sees the cancel and gives up.
    s->cv.wait(lock, [&] { return !s->launching && s->adopting == 0; });
    proc = std::move(s->proc);
    peers.swap(s->peers);
    adopters.swap(s->adopters);
  }
  // Joined without s->mu, which each thread needs to report that it has finished.
  for (auto& a : adopters) a.join();
  // The tabs first: the picture comes from the Chrome that is still there.
  const std::string frame = opts_.Tabs ? opts_.Tabs->EndRun(id, failed) : std::string();
  for (auto& w : peers) {
    if (auto p = w.lock()) p->close();
  }
  // Kills the process group whatever a client still holds open.
  if (proc) proc->Close();
  proc.reset();
  if (!failed || frame.empty() || !opts_.Save) return {};
  // The session's own context is cancelled by now, so the save runs under a fresh one with its own
  // limit.
  auto ref = opts_.Save(Context::Background().with_timeout(kSaveLimit), s->thread, frame);
  if (!ref) {
    log::error("save browser failure screenshot", {{"session", id}, {"err", ref.error().message()}});
    return {};
  }
  return {*ref};
}

void Service::Close() {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(mu_);
    if (std::exchange(closed_, true)) return;
    // The ids are copied because EndSession takes mu_ itself and erases from the map.
    for (const auto& [id, s] : sessions_) ids.push_back(id);
  }
  for (const auto& id : ids) EndSession(id, false);
  std::unique_lock lock(mu_);
  // Covers sessions another thread took out of the table first, for which EndSession above
  // returned at once.
  ended_.wait(lock, [&] { return ending_ == 0; });
}

void Service::adopt(const std::shared_ptr<Session>& s, const std::string& target) {
  std::shared_ptr<chromium::cdp::Connection> conn;
  {
    std::lock_guard lock(s->mu);
    if (s->ended || !s->proc || !opts_.Tabs) return;
    conn = s->proc->SharedConn();
    // Counted under the lock that checked ended, before the thread exists, so EndSession cannot
    // miss it.
    ++s->adopting;
    // The attach and the tab's set-up wait on the browser, so they get their own thread and do not
    // hold up the reply that led here.
    s->adopters.emplace_back([tabs = opts_.Tabs, s, conn, target] {
      const Context ctx = s->ctx.with_timeout(kAdoptLimit);
      auto attached = conn->Call(ctx, "Target.attachToTarget", {{"targetId", target}, {"flatten", true}});
      if (attached) {
        const std::string session = chromium::cdp::String(*attached, "sessionId");
        {
          // Recorded before Adopt, so that events on this attachment are already hidden from the
          // clients while the tab is set up.
          std::lock_guard lock(s->mu);
          s->own.insert(session);
        }
        auto tab = tabs->Adopt(ctx, s->actor(), conn, chromium::cdp::Page{target, session}, std::string(kTabContext));
        // Once the context is done, through the session's end or the time limit, a failure is
        // expected and not logged.
        if (!tab && !ctx.done()) {
          log::warn("browser session tab", {{"session", s->id}, {"err", tab.error().message()}});
        }
      } else if (!ctx.done()) {
        log::warn("browser session tab", {{"session", s->id}, {"err", attached.error().message()}});
      }
      std::lock_guard lock(s->mu);
      --s->adopting;
      s->cv.notify_all();
    });
  }
}

// The origin, session, token and upgrade checks all come before the launch, so a rejected request
// never starts a browser.
void Service::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  // Web pages never reach an agent's browser; the agents' tools send no Origin.
  if (r.headers.has("Origin")) return reply::Code(w, 403, "origin_forbidden");
  auto s = find(r.path_value("session"));
  if (!s) return reply::Code(w, 404, "browser_session_not_found");
  const auto auth = r.headers.get("Authorization");
  if (!auth || !auth::validBearer(*auth, s->token)) return reply::Code(w, 401, "auth_invalid");
  const auto upgrade = r.headers.get("Upgrade");
  if (!upgrade || !http::iequals(*upgrade, "websocket")) return reply::Code(w, 400, "invalid_request");

  // The session's Chrome, started by its first client (again after a crash).
  std::shared_ptr<chromium::cdp::Connection> conn;
  {
    std::unique_lock lock(s->mu);
    // A client arriving during a launch waits here and then shares that Chrome instead of starting
    // a second one.
    s->cv.wait(lock, [&] { return !s->launching; });
    if (s->ended) return reply::Code(w, 404, "browser_session_not_found");
    if (!s->proc || !s->proc->Alive()) {
      std::unique_ptr<chromium::chrome::Process> old = std::move(s->proc);
      // Holds the launch for this thread while the mutex is free; closing the old process and
      // starting a new one may take long.
      s->launching = true;
      lock.unlock();
      if (old) old->Close();
      old.reset();
      auto started = opts_.Launch ? opts_.Launch(s->ctx)
                                  : Result<std::unique_ptr<chromium::chrome::Process>>(fail(Error(model::ErrChromeMissing)));
      lock.lock();
      s->launching = false;
      s->cv.notify_all();
      if (!started) {
        lock.unlock();
        if (s->ctx.done()) return reply::Code(w, 404, "browser_session_not_found");
        log::warn("start session browser", {{"session", s->id}, {"err", started.error().message()}});
        const bool missing = started.error().is(model::ErrChromeMissing);
        return reply::Code(w, 503, missing ? "browser_chrome_missing" : "browser_unavailable");
      }
      // The session may have ended while the mutex was free. EndSession never sees this process,
      // so it has to be closed here.
      if (s->ended) {
        lock.unlock();
        (*started)->Close();
        return reply::Code(w, 404, "browser_session_not_found");
      }
      s->proc = std::move(*started);
    }
    // Copied under the lock, because EndSession may move the process away as soon as it is
    // released.
    conn = s->proc->SharedConn();
  }
  // A client can outlive the service, so the service is held weakly, and targets created after it
  // is gone are not adopted.
  auto created = [weak = weak_from_this(), s](const std::string& target) {
    if (auto self = weak.lock()) self->adopt(s, target);
  };
  const bool taken = w.hijack([s, conn, roots = opts_.FileRoots, created](std::unique_ptr<http::Hijacked> h) mutable {
    serve_client(std::move(h), std::move(s), std::move(conn), std::move(roots), std::move(created));
  });
  if (!taken) reply::Code(w, 500, "internal_error");
}

}  // namespace morvalix::browser::sessions
