// page: one tab's page over its DevTools target session (a pipe to a
// pooled Chrome, or a guest of the desktop's native host): the accessibility
// snapshot with its refs, clicks, typing, key presses, selections,
// navigations, screenshots, the console ring, the page's own effects and the
// newest screencast frame; every action that may leave or change the page
// first asks the permission function carried by the context (Authorize).
// Threads: any caller thread drives a Client (the tab service runs one
// operation per tab at a time); one event thread per Client reads the
// session's events. Client::mu_ guards what that thread writes (console,
// effects, frame, document generation, address, crash, how far it got) and
// the ref tables.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/chromium/cdp.h"
#include "common/context/context.h"
#include "common/error/error.h"
#include "server/internal/browser/model/model.h"
#include "server/internal/browser/nativehost/nativehost.h"

namespace morvalix::browser::page {

inline constexpr std::size_t kConsoleEntries = 200;
// The page's own event queue. A page logs hundreds of console lines in one
// burst; with the event thread slowed by a loaded machine, the link's
// default queue overflowed and the drop read as a crash ("browser_crashed").
// Frames need their acknowledgement before the next comes, so the queue
// holds small events.
inline constexpr std::size_t kPageEventQueue = 8192;
inline constexpr std::size_t kConsoleText = 4096;
inline constexpr std::size_t kEffects = 100;
inline constexpr int kSnapshotDefault = 16000;
inline constexpr int kSnapshotMax = 64000;
inline constexpr std::size_t kMaxTypeText = 65536;
inline constexpr std::size_t kMaxKey = 64;
inline constexpr int kShotQuality = 60;
inline constexpr int kShotLongestSide = 1280;
inline constexpr auto kFrameInterval = std::chrono::milliseconds(500);  // at most 2 screencast frames a second
// A load that has not finished by then is left to go on; the page is usable.
inline constexpr auto kLoadWait = std::chrono::seconds(10);

inline constexpr std::string_view kUntrustedOpen = "<untrusted_page_content>";
inline constexpr std::string_view kUntrustedClose = "</untrusted_page_content>";

// The check an action asks before it may leave or change the page; an error
// stops the action and is returned unchanged.
using Permission = std::function<Result<void>(const Context&, const model::Intent&)>;

Context WithPermission(const Context& ctx, Permission check);
Context WithTab(const Context& ctx, std::string tab_id);
// The tab the operation acts on; "" outside a tab operation.
std::string TabID(const Context& ctx);
// Calls the context's permission function; none allows everything.
Result<void> Authorize(const Context& ctx, const model::Intent& intent);

// http, https, data: and about:blank; never file: or the browser's own pages.
bool NavigableURL(std::string_view url);

struct Click {
  std::string Ref;
  double X = 0;
  double Y = 0;
};

struct Typing {
  std::string Ref;
  std::string Text;
  bool Submit = false;
};

struct Selection {
  std::string Ref;
  std::string Value;
};

struct SnapshotOptions {
  bool InteractiveOnly = false;
  int MaxChars = 0;
};

struct ShotOptions {
  std::string Ref;
  bool FullPage = false;
};

// A raw input event: Type "mouse" with Event "down", "up", "move" or "wheel".
struct InputEvent {
  std::string Type;
  std::string Event;
  double X = 0;
  double Y = 0;
  std::string Button;
  int Clicks = 0;
  double DX = 0;
  double DY = 0;
  int Mods = 0;
  std::string Key;
  std::string Code;
  std::string Text;
};

struct ConsoleEntry {
  std::string level;
  std::string text;
  bool operator==(const ConsoleEntry&) const = default;
};

// The newest picture of the page and the CSS viewport it shows.
struct Frame {
  std::string jpeg;
  int width = 0;  // image pixels
  int height = 0;
  double css_width = 0;
  double css_height = 0;
};

// The events of a page, in arrival order, for one reader.
class Events {
 public:
  virtual ~Events() = default;
  // Once the queue is empty: the end's error (model::ErrCrashed for a page
  // that went away), chromium::cdp::ErrClosed after Close(), or the
  // context's error.
  virtual Result<chromium::cdp::Event> Next(const Context& ctx) = 0;
  // How many events were queued for this reader so far, read or not.
  virtual std::uint64_t Delivered() const = 0;
  virtual void Close() = 0;
};

// What a client's DevTools calls go over and its events come from.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual Result<json::Value> Call(const Context& ctx, std::string_view method, json::Value params) = 0;
  virtual std::unique_ptr<Events> Subscribe(std::size_t capacity) = 0;
  virtual bool Ended() const = 0;
  // Ends the page.
  virtual void Close(const Context& ctx) = 0;
  // The desktop's guest id; "" for a pooled page.
  virtual std::string NativeGuest() const { return {}; }
  // Admits the operation in ctx (nativehost::WithOperation) to change the
  // page; whether it changed since the last admission. Nothing to do for a
  // pooled page.
  virtual Result<bool> Prepare(const Context&) { return false; }
  // "take", "hand_back" or "stop"; model::ErrInvalidRequest for a pooled page.
  virtual Result<void> Control(const Context&, std::string_view) { return fail(Error(model::ErrInvalidRequest)); }
};

// The page's target session on a pipe link to Chrome.
std::shared_ptr<Transport> PipeTransport(std::shared_ptr<chromium::cdp::Connection> conn, chromium::cdp::Page page);

// A guest page of the desktop. Every call runs under the admission of the
// latest Prepare; one that the guest's generation overtook prepares once
// more for the same operation, then fails.
class Guest final : public Transport, public std::enable_shared_from_this<Guest> {
 public:
  // Opens a guest of the project, heard from before its open goes out.
  static Result<std::shared_ptr<Guest>> Open(const Context& ctx, nativehost::Service& host, const std::string& project);
  ~Guest() override;

  Result<json::Value> Call(const Context& ctx, std::string_view method, json::Value params) override;
  std::unique_ptr<Events> Subscribe(std::size_t capacity) override;
  bool Ended() const override;
  void Close(const Context& ctx) override;
  std::string NativeGuest() const override;
  Result<bool> Prepare(const Context& ctx) override;
  Result<void> Control(const Context& ctx, std::string_view action) override;

  struct Queue;

 private:
  Guest() = default;
  void heard(const nativehost::Event& ev);
  Result<bool> prepare(const Context& ctx, const nativehost::Operation& op);

  std::shared_ptr<nativehost::Connection> conn_;
  std::stop_source life_;
  mutable std::mutex mu_;
  std::vector<std::weak_ptr<Queue>> queues_;
  std::optional<Error> ended_;
  std::optional<Context> admitted_;  // the latest prepare's context
  std::optional<nativehost::Operation> op_;
  bool renewed_ = false;  // the operation prepared once more already
  static constexpr std::size_t kBacklog = 256;
  bool subscribed_ = false;
  std::vector<nativehost::Event> backlog_;
};

struct Options {
  // Frames at most every kFrameInterval, for coordinate clicks.
  bool Screencast = true;
  // Hosts whose frames in a document mark a human check (a challenge page).
  std::vector<std::string> HumanCheckHosts;
  // Called from the event thread when the page crashed or its link ended.
  std::function<void()> OnCrash;
  // Called from the event thread when the main frame reaches a new URL,
  // whoever made it go there (a tool, the page itself, a DevTools client);
  // `same_document` for a fragment or history change within the document.
  std::function<void(const std::string& url, bool same_document)> OnNavigated;
  // Called from the event thread when the user took a guest over.
  std::function<void()> OnUserInput;
};

class Client {
 public:
  // Enables the domains the client reads and starts its event thread.
  static Result<std::unique_ptr<Client>> Attach(const Context& ctx, std::shared_ptr<chromium::cdp::Connection> conn,
                                                chromium::cdp::Page page, Options opts = {});
  // A client over a guest of the desktop: no screencast (coordinates go by
  // the last viewport screenshot), the desktop's "morvalix" world, downloads
  // denied by the desktop.
  static Result<std::unique_ptr<Client>> AttachGuest(const Context& ctx, std::shared_ptr<Guest> guest,
                                                     Options opts = {});
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  // Stops the event thread; the target stays (Close closes it).
  ~Client();

  const chromium::cdp::Page& Target() const { return page_; }
  bool Crashed() const;
  bool IsGuest() const { return guest_; }
  std::string NativeGuest() const { return transport_->NativeGuest(); }
  // See Transport.
  Result<bool> Prepare(const Context& ctx) { return transport_->Prepare(ctx); }
  Result<void> Control(const Context& ctx, std::string_view action) { return transport_->Control(ctx, action); }
  // Closes the target.
  void Close(const Context& ctx);

  // One DevTools command on the tab's session; its result (an empty object when none).
  Result<json::Value> Do(const Context& ctx, std::string_view method, json::Value params = json::Value::object());

  // CSS pixels to the frame's image pixels.
  std::pair<double, double> FramePoint(double x, double y) const;
  // The newest frame, or the CSS viewport as its size before one came.
  Frame CurrentFrame(const Context& ctx);

  Result<void> Navigate(const Context& ctx, const std::string& url);
  Result<void> Reload(const Context& ctx);
  // One entry back (-1) or forward (1); nothing at either end.
  Result<void> History(const Context& ctx, int delta);
  // The current history entry's address and title.
  Result<std::pair<std::string, std::string>> Location(const Context& ctx);

  Result<void> ClickAt(const Context& ctx, const Click& c);
  Result<model::Intent> DetectClick(const Context& ctx, double x, double y);
  Result<model::Intent> Detect(const Context& ctx, const std::string& ref);
  Result<void> Input(const Context& ctx, const InputEvent& in);
  Result<void> Type(const Context& ctx, const Typing& t);
  Result<void> Press(const Context& ctx, const std::string& key);
  Result<void> Select(const Context& ctx, const Selection& s);
  Result<void> SetViewport(const Context& ctx, int width, int height, bool mobile, double scale);

  Result<std::string> Snapshot(const Context& ctx, const SnapshotOptions& o);
  // The backend DOM node of a ref of the latest snapshot.
  Result<std::int64_t> Backend(const std::string& ref) const;
  // Whether the ref's element has a box now.
  Result<void> HasBox(const Context& ctx, const std::string& ref);

  Result<std::string> Screenshot(const Context& ctx, const ShotOptions& o);
  // The newest picture of the viewport: the screencast frame, else the last
  // viewport screenshot; "" before either.
  std::string LastScreenshot() const;

  // Oldest first; level "" or equal, grep "" or contained.
  std::vector<ConsoleEntry> Console(const std::string& level, const std::string& grep) const;
  // The page's own navigations, form submissions and downloads since the last call.
  std::vector<model::Intent> Effects();

 private:
  Client(std::shared_ptr<Transport> transport, chromium::cdp::Page page, Options opts, bool guest);
  Result<void> start(const Context& ctx);
  std::string main_frame() const;
  Result<std::int64_t> guest_world(const Context& ctx);
  void pump(std::stop_token stop);
  // The main frame's new URL when the event moved it, and whether the
  // document stayed.
  std::optional<std::pair<std::string, bool>> on_event(const chromium::cdp::Event& ev);
  Result<std::int64_t> world(const Context& ctx);
  Result<json::Value> call_on(const Context& ctx, std::int64_t backend, std::string_view fn, json::Value args);
  Result<json::Value> evaluate(const Context& ctx, std::string_view expression);
  Result<model::Intent> intent_of(const Context& ctx, std::int64_t backend, std::string_view mode, bool submit);
  Result<void> refuse_credential(const Context& ctx, std::int64_t backend);
  Result<void> refuse_focused_credential(const Context& ctx);
  Result<void> mouse_click(const Context& ctx, double x, double y);
  Result<void> key(const Context& ctx, std::string_view name);
  // The load's end; a click's wait also ends at a move within the document.
  Result<void> wait_load(const Context& ctx, Events& loads, bool same_document_ends = false);
  Result<void> click_and_follow(const Context& ctx, double x, double y);
  Result<void> human_check(const Context& ctx);
  Result<std::pair<double, double>> centre(const Context& ctx, std::int64_t backend);
  std::uint64_t generation() const;
  // Waits until the event thread has handled every event queued for it so
  // far (or has ended), so what it records is as new as the caller's view.
  Result<void> settle(const Context& ctx);

  std::shared_ptr<Transport> transport_;
  chromium::cdp::Page page_;
  Options opts_;
  const bool guest_;
  std::unique_ptr<Events> events_;

  mutable std::mutex mu_;
  std::condition_variable handled_cv_;  // handled_ grew or the event thread ended
  std::uint64_t handled_ = 0;           // events the event thread has handled
  bool pump_ended_ = false;
  bool crashed_ = false;
  std::uint64_t generation_ = 0;  // one more for every new document
  std::int64_t world_ = 0;        // the isolated world of this generation
  std::uint64_t world_generation_ = 0;
  // A guest's main frame and the "morvalix" contexts of its frames, as the
  // page's events tell them.
  std::string frame_id_;
  std::map<std::string, std::int64_t, std::less<>> guest_worlds_;  // frame id -> context id
  std::string url_;
  std::deque<ConsoleEntry> console_;
  std::deque<model::Intent> effects_;
  std::uint64_t navigations_ = 0;  // the page's own navigations of its main frame so far
  std::optional<Frame> frame_;
  std::string last_shot_;
  // Refs stay with their node while the document lasts.
  std::map<std::int64_t, int> ref_of_;
  int next_ref_ = 1;
  std::uint64_t refs_generation_ = 0;
  std::map<std::string, std::int64_t, std::less<>> refs_;  // of the latest snapshot

  std::jthread thread_;
};

}  // namespace morvalix::browser::page
