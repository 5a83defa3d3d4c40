// The window tests' client of the page's bridge: the bundle keeps its own
// client to itself, so the tests install one beside it on the same wire.
#pragma once

#include <glib.h>
#include <webkit2/webkit2.h>

#include <string>

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <future>

namespace morvalix::desktop::shell {

// Runs the GTK loop until f holds or the limit passes.
inline bool pump_until(const std::function<bool()>& f, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (f()) return true;
    for (int i = 0; i < 50 && g_main_context_iteration(nullptr, FALSE); ++i) {
    }
    g_usleep(10'000);
  }
  return f();
}

// The tests' own client of the page's bridge, beside the bundle's: it posts
// calls on the same wire (window.postMessage to the top frame's bridge
// script), with call and channel numbers the page's own never reach, and
// takes its answers, channels and events before the page's hooks see them.
inline constexpr const char* kTestClient = R"js(
  const hooks = window.__morvalix;
  if (!hooks) return 'none';
  // The shell's router moves to its first route once it has drawn: a move
  // that would cut short a script still running in the page.
  if (!location.hash.startsWith('#/') || !document.querySelector('main h1')) return 'drawing';
  if (!window.morvalix) {
    const first = 1e9, pending = new Map(), channels = new Map(), listeners = new Map();
    let next = first, nextChannel = first;
    const page = {answer: hooks.answer, event: hooks.event, channel: hooks.channel};
    hooks.answer = (id, ok, v) => {
      const p = pending.get(id);
      if (!p) return page.answer.call(hooks, id, ok, v);
      pending.delete(id);
      ok ? p.resolve(v) : p.reject(v);
    };
    hooks.event = (name, payload) => {
      for (const fn of listeners.get(name) || []) fn(payload);
      return page.event.call(hooks, name, payload);
    };
    hooks.channel = (id, payload) => {
      const fn = channels.get(id);
      return fn ? fn(payload) : page.channel.call(hooks, id, payload);
    };
    window.morvalix = {
      invoke(cmd, args = {}) {
        return new Promise((resolve, reject) => {
          const id = next++;
          pending.set(id, {resolve, reject});
          window.postMessage({morvalixCall: {id, cmd, args}}, '*');
        });
      },
      channel(fn) { const id = nextChannel++; channels.set(id, fn); return id; },
      listen(name, fn) { if (!listeners.has(name)) listeners.set(name, []); listeners.get(name).push(fn); },
    };
  }
  return typeof window.morvalix;)js";


// The body of an async function run in the page's main world, as the
// page's own code would run. ok with its value as JSON text, or not ok with
// the error's message ("no result" when the limit passed first).
struct Script {
  bool ok = false;
  std::string text;
};
inline Script run_script(WebKitWebView* view, const std::string& body,
                         std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  struct Done {
    bool done = false;
    bool abandoned = false;  // the wait gave up: the callback frees it
    Script result;
  };
  auto* d = new Done;
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer data) {
        auto* d = static_cast<Done*>(data);
        GError* e = nullptr;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &e);
        if (v) {
          char* text = jsc_value_to_json(v, 0);
          d->result = {true, text ? text : "null"};
          g_free(text);
          g_object_unref(v);
        } else {
          d->result = {false, e ? e->message : "failed"};
          if (e) g_error_free(e);
        }
        d->done = true;
        if (d->abandoned) delete d;
      },
      d);
  if (!pump_until([&] { return d->done; }, limit)) {
    d->abandoned = true;
    return {false, "no result"};
  }
  Script out = std::move(d->result);
  delete d;
  return out;
}

// The same script's value as JSON; its error's message, as a JSON text, when
// it threw or gave nothing.
inline nlohmann::json script_value(WebKitWebView* view, const std::string& body) {
  const Script got = run_script(view, body);
  if (!got.ok) return nlohmann::json(got.text);
  auto j = nlohmann::json::parse(got.text, nullptr, false);
  return j.is_discarded() ? nlohmann::json(got.text) : j;
}

// A future's value, the GTK loop turning while it is not ready.
template <class T>
T pumped(std::future<T> f, std::chrono::milliseconds limit = std::chrono::seconds(90)) {
  pump_until([&] { return f.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; }, limit);
  return f.get();
}

// A call through the page's bridge, as the page's own code makes it:
// {"ok": ..., "value": ...}.
inline nlohmann::json bridge_call(WebKitWebView* view, const std::string& cmd, const std::string& args = "{}") {
  using nlohmann::json;
  // The client goes in first when this document lacks it (a first call, or
  // a page drawn again); until the shell has drawn, the call is "not ready".
  const std::string body = std::string("const client = (() => {") + kTestClient +
                           "})(); if (client !== 'object') return {ok: false, value: 'not ready: ' + client};"
                           "try { return {ok: true, value: await morvalix.invoke(" +
                           json(cmd).dump() + ", " + args + ")}; } catch (e) { return {ok: false, value: e}; }";
  const Script got = run_script(view, body);
  auto j = json::parse(got.text, nullptr, false);
  return j.is_discarded() ? json{{"ok", false}, {"value", got.text}} : j;
}

}  // namespace morvalix::desktop::shell
