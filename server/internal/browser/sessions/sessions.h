// sessions: the DevTools proxy that gives a run, a verification job or a
// terminal's agent CLI a browser of its own. StartSession makes the session
// (an id, a random token); the first WebSocket client of
// "GET /v1/browser/cdp/{session}" starts its throwaway Chrome; every client
// message passes the filter and is relayed on the Chrome's pipe with its id
// rewritten, so this side's own calls (the tabs it registers, their
// screencast, the failure picture) share the link; targets a client creates
// become test tabs of the run. EndSession ends the tabs, the clients and the
// Chrome, and keeps the last picture of a failed session.
// Locks: Service::mu_ guards the session table and `closed_`; each session's
// own mutex guards its process, its clients and its state (taken after mu_,
// never while a Chrome starts). Threads: HTTP handler threads serve the
// route and start Chrome; the WebSocket clients run on the listener's I/O
// executor; any thread starts and ends sessions.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/chromium/chrome.h"
#include "common/context/context.h"
#include "common/error/error.h"
#include "server/internal/attachments/attachments.h"
#include "server/internal/browser/browser.h"
#include "server/internal/httpapi/http/http.h"

namespace morvalix::browser::sessions {

inline constexpr std::string_view kRoute = "/v1/browser/cdp/";
inline constexpr std::string_view kFailureShotName = "browser-failure.jpg";
inline constexpr std::string_view kFailureShotMime = "image/jpeg";
// What a client's refused message is answered with (code kRefusedCode).
inline constexpr std::string_view kMethodForbidden = "browser_method_forbidden";
inline constexpr std::string_view kFileOutsideRoots = "browser_file_outside_roots";
inline constexpr int kRefusedCode = -32000;

inline constexpr std::size_t kTokenBytes = 32;
// A screenshot of a large page is a few tens of MiB of base64.
inline constexpr std::size_t kMaxClientMessage = std::size_t{64} << 20;
// A client that lets this much of the browser's output pile up is let go.
inline constexpr std::size_t kMaxClientBacklog = std::size_t{256} << 20;
inline constexpr auto kSaveLimit = std::chrono::seconds(10);
// The tabs' context: made by a session's client, not by the tab service.
inline constexpr std::string_view kTabContext = "session";

using Launcher = std::function<Result<std::unique_ptr<chromium::chrome::Process>>(const Context&)>;
// Keeps a failure picture as an attachment of the thread.
using Saver = std::function<Result<attachments::AttachmentRef>(const Context&, const std::string& thread_id,
                                                              const std::string& jpeg)>;

struct Options {
  // The API listener's host:port, where the route is served.
  std::string Addr;
  Launcher Launch;
  // Files a client uploads and the folders its downloads go to must lie
  // beneath one of these.
  std::vector<std::string> FileRoots;
  std::shared_ptr<browser::Service> Tabs;
  Saver Save;
};

struct Grant {
  std::string CDP;
  std::string Token;
  bool operator==(const Grant&) const = default;
};

// Why a client's DevTools message may not pass (kMethodForbidden,
// kFileOutsideRoots); nothing when it may.
std::optional<std::string_view> Refusal(const json::Value& msg, const std::vector<std::string>& roots);
// Whether the browser may be sent to `url`: any URL but a file: one, and a
// file: URL only for a file or folder beneath one of `roots`.
bool FileURLAllowed(std::string_view url, const std::vector<std::string>& roots);
// Whether `path` (absolute) opens beneath one of `roots` with no link leading
// out of it; `folder` asks for a folder, else a regular file.
bool Beneath(const std::string& path, const std::vector<std::string>& roots, bool folder);

struct Session;

class Service : public std::enable_shared_from_this<Service> {
 public:
  static std::shared_ptr<Service> New(const Context& ctx, Options opts);
  Service(const Context& ctx, Options opts);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
  ~Service();

  // Makes the session of `id` once (a later call returns the same grant);
  // nothing once closed. Its tabs belong to the run `id` of the thread,
  // owned as `owner_kind` ("terminal" for a terminal's session).
  std::optional<Grant> StartSession(const std::string& id, const std::string& project, const std::string& thread,
                                    const std::string& label, const std::string& owner_kind = "thread");
  // Ends the session of `id`: its tabs (test tabs finish with `failed`), its
  // clients and its Chrome; with `failed` and a last picture, the picture
  // saved within kSaveLimit is the one reference returned. Unknown: none.
  std::vector<attachments::AttachmentRef> EndSession(const std::string& id, bool failed);
  // GET /v1/browser/cdp/{session}: the WebSocket of the session's Chrome.
  void ServeHTTP(http::ResponseWriter& w, http::Request& r);
  // Ends every session and waits for the ends under way on other threads (a
  // caller of browser::EndSession may have stopped waiting for one): what an
  // end uses (the saver's store) may go once Close returns. Later starts give
  // nothing. Idempotent.
  void Close();

 private:
  std::shared_ptr<Session> find(const std::string& id);
  void adopt(const std::shared_ptr<Session>& s, const std::string& target);

  Context ctx_;
  Options opts_;
  std::mutex mu_;
  bool closed_ = false;
  std::map<std::string, std::shared_ptr<Session>> sessions_;
  // Ends under way, and their last one's signal to Close; guarded by mu_.
  int ending_ = 0;
  std::condition_variable ended_;
};

}  // namespace morvalix::browser::sessions
