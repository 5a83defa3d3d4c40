// The page's side of the command bridge: calls go to the top frame's bridge
// script by window.postMessage; the desktop answers and sends events by
// calling window.__morvalix from native code.
(() => {
  const pending = new Map();
  const listeners = new Map();
  const channels = new Map();
  let next = 1;
  let nextChannel = 1;

  window.__morvalix = {
    answer(id, ok, value) {
      const p = pending.get(id);
      if (!p) return;
      pending.delete(id);
      ok ? p.resolve(value) : p.reject(value);
    },
    event(name, payload) {
      for (const fn of listeners.get(name) || []) fn(payload);
    },
    channel(id, payload) {
      const fn = channels.get(id);
      if (fn) fn(payload);
    },
  };

  const morvalix = {
    invoke(cmd, args = {}) {
      return new Promise((resolve, reject) => {
        const id = next++;
        pending.set(id, { resolve, reject });
        window.postMessage({ morvalixCall: { id, cmd, args } }, "*");
      });
    },
    // A channel for a call's "onEvent": pass the number it returns.
    channel(fn) {
      const id = nextChannel++;
      channels.set(id, fn);
      return id;
    },
    closeChannel(id) {
      channels.delete(id);
    },
    listen(name, fn) {
      if (!listeners.has(name)) listeners.set(name, []);
      listeners.get(name).push(fn);
    },
  };
  window.morvalix = morvalix;

  const show = (id, text) => { document.getElementById(id).textContent = text; };

  async function refresh() {
    try {
      const s = await morvalix.invoke("runtime_status");
      show("phase", s.phase);
      show("error", s.error ?? "none");
      show("notice", s.notice ?? "none");
      show("version", `${s.app.version} (${s.app.commit})`);
    } catch (e) {
      show("error", String(e));
    }
  }

  morvalix.listen("quit-requested", async () => {
    const section = document.getElementById("quit");
    try {
      const n = await morvalix.invoke("quit_status");
      show("quit-count", n === 0 ? "Nothing is running." : `${n} still running; quitting stops them.`);
    } catch (e) {
      show("quit-count", `The server did not answer (${e}).`);
    }
    section.hidden = false;
  });

  document.addEventListener("DOMContentLoaded", () => {
    document.getElementById("quit-confirm").addEventListener("click", () => morvalix.invoke("confirm_quit"));
    refresh();
    setInterval(refresh, 1000);
  });
})();
