// A desktop end of the native browser host for tests and benchmarks: the
// host's route on a loopback listener, and a stand-in desktop that hosts
// each guest as a page of a real Chrome, answers the link's requests from it
// and forwards the page's events, as the desktop does.
#pragma once

#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/chromium/cdp.h"
#include "server/internal/browser/nativehost/nativehost.h"
#include "server/internal/httpapi/server/server.h"
#include "tests/support/native_peer.h"

namespace morvalix::browser::browsertest {

using namespace std::chrono_literals;
using morvalix::testing::NativePeer;

// The native host's route on a real loopback listener.
struct HostRoute {
  httpserver::Network net;
  http::Mux mux;
  std::shared_ptr<nativehost::Service> svc = nativehost::Service::New();
  std::unique_ptr<httpserver::Server> server;
  std::unique_ptr<httpserver::Listener> listener;
  std::thread serving;
  std::string addr;

  HostRoute() {
    auto l = httpserver::listenLoopback(net, "127.0.0.1:0");
    // A loopback port is always there to take; without one nothing can run.
    if (!l) std::abort();
    listener = std::move(*l);
    addr = listener->address();
    mux.handle("GET /v1/browser/native-host",
               [s = svc](http::ResponseWriter& w, http::Request& r) { s->ServeHTTP(w, r); });
    server = std::make_unique<httpserver::Server>(net, mux.handler());
    serving = std::thread([this] { (void)server->serve(*listener); });
  }
  ~HostRoute() {
    svc->Close();
    server->shutdown(1s);
    serving.join();
  }
};

// A desktop for the tests: it hosts each guest as a page of a real Chrome
// and answers the link's requests from it, forwarding the page's events,
// as the desktop does. Its world is the one the desktop makes in every
// document ("morvalix"), unless `world` is off. As the desktop's gate does,
// it refuses an act under an admission given on an earlier document of the
// guest ("browser_page_changed").
class StandInDesktop {
 public:
  StandInDesktop(const std::string& addr, std::shared_ptr<chromium::cdp::Connection> browser, bool world = true,
                 const std::string& token = "any")
      : conn_(std::move(browser)), world_(world) {
    peer_ = std::make_unique<NativePeer>(addr, token, [this](const ::morvalix::nativehost::Request& r) { return answer(r); });
  }
  ~StandInDesktop() { quit(); }

  bool ready() const { return peer_->ready(); }
  // The desktop goes away with every guest.
  void quit() {
    if (peer_) peer_->close();
    std::lock_guard lock(mu_);
    for (auto& [id, g] : guests_) g.forward.request_stop();
    guests_.clear();
  }
  // The user touched the guest.
  void touch(const std::string& guest) {
    peer_->send(NativePeer::Event(guest, "Native.userInput",
                                  R"({"revision":)" + std::to_string(++revision_) + R"(,"input_type":"native"})"));
  }
  // The DevTools methods asked of guests, in order, and whether each held an admission.
  std::vector<std::pair<std::string, bool>> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  void answer_control_with(std::uint64_t revision) { control_revision_ = revision; }
  // The user's input overtakes the answers of the next `n` tree reads.
  void overtake_tree_reads(int n) { overtaken_ = n; }
  int prepares() const { return static_cast<int>(admissions_.load()); }

 private:
  struct Hosted {
    chromium::cdp::Page page;
    std::jthread forward;
    // Main-frame navigations so far: the guest's document.
    std::shared_ptr<std::atomic<std::uint64_t>> documents = std::make_shared<std::atomic<std::uint64_t>>(0);
  };

  std::vector<std::string> answer(const ::morvalix::nativehost::Request& r) {
    auto soon = [](std::chrono::milliseconds d) { return Context::Background().with_timeout(d); };
    auto params = json::Value::parse(r.params.empty() ? "null" : r.params, nullptr, false);
    if (r.action == "open") return open(r);
    if (r.action == "prepare") {
      const std::string token = "a" + std::to_string(++admissions_);
      {
        std::lock_guard lock(mu_);
        if (auto it = guests_.find(r.guest_id); it != guests_.end()) admitted_[token] = it->second.documents->load();
      }
      return {NativePeer::Result(r.id, R"({"admission":")" + token + R"(","changed":false,"generation":0})")};
    }
    if (r.action == "control") {
      auto rev = control_revision_ ? *control_revision_ : ++revision_;
      return {NativePeer::Result(r.id, R"({"revision":)" + std::to_string(rev) + "}")};
    }
    if (r.action == "close") {
      std::lock_guard lock(mu_);
      if (auto it = guests_.find(r.guest_id); it != guests_.end()) {
        (void)conn_->Call(soon(5s), "Target.closeTarget", {{"targetId", it->second.page.target}});
        guests_.erase(it);
      }
      return {NativePeer::Result(r.id, "{}")};
    }
    // cdp
    const std::string method = params.value("method", "");
    const json::Value inner = params.value("params", json::Value::object());
    const auto allowed = nativehost::Allowed(method, &inner, false);
    const bool act = !allowed && allowed.error().is(nativehost::ErrAdmissionRequired);
    std::string session;
    bool moved = false;
    {
      std::lock_guard lock(mu_);
      calls_.emplace_back(method, params.contains("admission"));
      if (auto it = guests_.find(r.guest_id); it != guests_.end()) {
        session = it->second.page.session;
        auto given = admitted_.find(params.value("admission", ""));
        moved = act && given != admitted_.end() && given->second != it->second.documents->load();
      }
    }
    if (session.empty()) return {NativePeer::Failure(r.id, "browser_not_found")};
    if (moved) return {NativePeer::Failure(r.id, "browser_page_changed")};
    auto out = conn_->Call(soon(10s), method, params.value("params", json::Value::object()), session);
    if (!out) return {NativePeer::Failure(r.id, "cef_protocol_error")};
    if (method == "Accessibility.getFullAXTree" && overtaken_ > 0) {
      --overtaken_;
      return {NativePeer::Event(r.guest_id, "Native.userInput",
                                R"({"revision":)" + std::to_string(++revision_) + R"(,"input_type":"native"})"),
              NativePeer::Result(r.id, out->dump())};
    }
    return {NativePeer::Result(r.id, out->dump())};
  }

  std::vector<std::string> open(const ::morvalix::nativehost::Request& r) {
    auto soon = [](std::chrono::milliseconds d) { return Context::Background().with_timeout(d); };
    auto page = chromium::cdp::NewPage(soon(10s), *conn_);
    if (!page) return {NativePeer::Failure(r.id, "browser_native_create_failed")};
    (void)conn_->Call(soon(10s), "Page.enable", json::Value::object(), page->session);
    if (world_) {
      (void)conn_->Call(soon(10s), "Page.addScriptToEvaluateOnNewDocument", {{"source", ""}, {"worldName", "morvalix"}},
                        page->session);
    }
    Hosted g{*page, {}};
    auto sub = std::shared_ptr<chromium::cdp::Subscription>(conn_->Subscribe("", page->session, 4096));
    g.forward = std::jthread([this, sub, guest = r.guest_id, documents = g.documents](std::stop_token stop) {
      const Context ctx = Context::Background().with_stop(stop);
      for (;;) {
        auto ev = sub->Next(ctx);
        if (!ev) return;
        if (ev->method == "Page.frameNavigated" &&
            !ev->params.value("frame", json::Value::object()).contains("parentId")) {
          ++*documents;
        }
        peer_->send(NativePeer::Event(guest, ev->method, ev->params.dump()));
      }
    });
    std::lock_guard lock(mu_);
    guests_.emplace(r.guest_id, std::move(g));
    return {NativePeer::Result(r.id, R"({"native_guest":")" + r.guest_id + "\"}")};
  }

  std::shared_ptr<chromium::cdp::Connection> conn_;
  const bool world_;
  std::mutex mu_;
  std::map<std::string, Hosted> guests_;
  std::vector<std::pair<std::string, bool>> calls_;
  // Each admission's document, as it was when the admission was given.
  std::map<std::string, std::uint64_t> admitted_;
  std::atomic<std::uint64_t> admissions_ = 0;
  std::atomic<std::uint64_t> revision_ = 0;
  std::optional<std::uint64_t> control_revision_;
  std::atomic<int> overtaken_ = 0;
  std::unique_ptr<NativePeer> peer_;  // last: its thread calls answer()
};

}  // namespace morvalix::browser::browsertest
