#include "server/internal/browser/render/render.h"

#include <algorithm>
#include <memory>
#include <thread>

#include <boost/url/parse.hpp>

#include "common/chromium/cdp.h"
#include "common/log/log.h"

namespace morvalix::browser::render {

namespace {

// Scripts are off, so the page's own timers and event handlers never run:
// readiness is polled from here. True once every linked stylesheet has
// arrived (or failed), every image has settled and no font is loading; the
// layout it forces first makes the fonts the page uses start loading.
constexpr std::string_view kSettled = R"JS((() => {
  if (document.body) document.body.offsetHeight;
  const sheets = Array.from(document.querySelectorAll('link[rel~="stylesheet"]')).every(l => l.sheet !== null);
  const images = Array.from(document.images).every(i => i.complete);
  return sheets && images && document.fonts.status === "loaded";
})())JS";
constexpr auto kSettlePoll = std::chrono::milliseconds(25);

// Then the fonts' and images' own promises (natively resolved, so they work
// without scripts): any font a last layout asked for, every image decoded
// (a broken one counts as settled).
constexpr std::string_view kReady = R"JS((async () => {
  await document.fonts.ready;
  await Promise.all(Array.from(document.images, i => i.decode().catch(() => {})));
  return true;
})())JS";

// Answers every request the page makes, on a thread of its own, until it is
// destroyed: the I/O thread of the link must never wait on a caller, and each
// answer is a call.
class RequestFilter {
 public:
  RequestFilter(const Context& ctx, chromium::cdp::Connection& conn, std::string session, std::span<const std::string> hosts)
      : sub_(conn.Subscribe("Fetch.requestPaused", session)) {
    thread_ = std::jthread([this, ctx, &conn, session = std::move(session), hosts] {
      for (;;) {
        auto ev = sub_->Next(ctx);
        if (!ev) return;
        const auto id = chromium::cdp::String(ev->params, "requestId");
        std::string url;
        if (auto r = ev->params.find("request"); ev->params.is_object() && r != ev->params.end()) {
          url = chromium::cdp::String(*r, "url");
        }
        Result<json::Value> answered;
        if (Allowed(url, hosts)) {
          answered = conn.Call(ctx, "Fetch.continueRequest", {{"requestId", id}}, session);
        } else {
          answered = conn.Call(ctx, "Fetch.failRequest", {{"requestId", id}, {"errorReason", "BlockedByClient"}}, session);
        }
        if (!answered) return;
      }
    });
  }
  ~RequestFilter() {
    sub_->Close();
    thread_.join();
  }

 private:
  std::unique_ptr<chromium::cdp::Subscription> sub_;
  std::jthread thread_;
};

bool valid_size(const Screen& s) {
  return s.Width > 0 && s.Height > 0 && (s.Scale == 1 || s.Scale == 2 || s.Scale == 3);
}

}  // namespace

bool Allowed(std::string_view url, std::span<const std::string> hosts) {
  if (url.starts_with("data:image/")) return true;
  auto u = boost::urls::parse_absolute_uri(url);
  if (!u) return false;
  if (u->scheme() != "https" || u->has_userinfo() || u->has_port()) return false;
  if (u->host_type() != boost::urls::host_type::name) return false;
  const auto host = u->encoded_host();
  return std::any_of(hosts.begin(), hosts.end(), [&](const std::string& h) { return host == h; });
}

Result<std::string> Renderer::Capture(const Context& ctx, const Screen& screen) const {
  if (!valid_size(screen)) return fail(Error(ErrInvalidSize));
  const Context c = ctx.with_timeout(opts_.Limit);
  const std::string exe = opts_.Find ? opts_.Find() : std::string();
  if (exe.empty()) return fail(Error(chromium::chrome::ErrChromeMissing).wrap("render"));

  auto started = chromium::chrome::Temp(c, exe, opts_.Launch);
  if (!started) return fail(started.error().wrap("render"));
  auto& proc = **started;
  auto& conn = proc.Conn();
  auto page = chromium::cdp::NewPage(c, conn);
  if (!page) return fail(page.error().wrap("render"));
  const std::string& s = page->session;
  // Destroyed before the browser closes.
  RequestFilter filter(c, conn, s, opts_.FontHosts);

  auto call = [&](std::string_view method, json::Value params = json::Value::object()) {
    return conn.Call(c, method, std::move(params), s);
  };
  for (auto [method, params] : std::initializer_list<std::pair<std::string_view, json::Value>>{
           {"Emulation.setScriptExecutionDisabled", {{"value", true}}},
           {"Network.enable", json::Value::object()},
           {"Network.setCacheDisabled", {{"cacheDisabled", true}}},
           {"Fetch.enable", {{"patterns", json::Value::array({{{"urlPattern", "*"}}})}}},
           {"Emulation.setDeviceMetricsOverride",
            {{"width", screen.Width}, {"height", screen.Height}, {"deviceScaleFactor", screen.Scale}, {"mobile", false}}},
       }) {
    if (auto r = call(method, std::move(params)); !r) return fail(r.error().wrap("render"));
  }

  auto tree = call("Page.getFrameTree");
  if (!tree) return fail(tree.error().wrap("render"));
  std::string frame;
  if (auto t = tree->find("frameTree"); t != tree->end() && t->is_object()) {
    if (auto f = t->find("frame"); f != t->end()) frame = chromium::cdp::String(*f, "id");
  }
  if (frame.empty()) return fail(Error("render: page has no frame"));
  if (auto r = call("Page.setDocumentContent", {{"frameId", frame}, {"html", screen.HTML}}); !r) {
    return fail(r.error().wrap("render"));
  }
  for (;;) {
    auto settled = call("Runtime.evaluate", {{"expression", kSettled}, {"returnByValue", true}});
    if (!settled) return fail(settled.error().wrap("render: wait for the page"));
    if (auto r = settled->find("result"); r != settled->end() && r->is_object() && r->value("value", json::Value()) == true) {
      break;
    }
    if (!SleepFor(c, {}, kSettlePoll)) return fail(c.err().value_or(Error(ErrDeadlineExceeded)).wrap("render: wait for the page"));
  }
  auto ready = call("Runtime.evaluate", {{"expression", kReady}, {"awaitPromise", true}, {"returnByValue", true}});
  if (!ready) return fail(ready.error().wrap("render: wait for the page"));
  if (auto ex = ready->find("exceptionDetails"); ex != ready->end()) {
    return fail(Error("render: wait for the page: " + chromium::cdp::String(*ex, "text")));
  }

  auto shot = call("Page.captureScreenshot",
                   {{"format", "png"},
                    {"clip", {{"x", 0}, {"y", 0}, {"width", screen.Width}, {"height", screen.Height}, {"scale", 1}}}});
  if (!shot) return fail(shot.error().wrap("render"));
  auto data = shot->find("data");
  if (data == shot->end() || !data->is_string()) return fail(Error("render: screenshot without data"));
  auto png = chromium::cdp::DecodeBase64(data->get_ref<const std::string&>());
  if (!png) return fail(png.error().wrap("render: screenshot"));
  return png;
}

}  // namespace morvalix::browser::render
