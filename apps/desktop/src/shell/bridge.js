// Runs in the desktop's own script world, in the top frame of
// morvalix://localhost only: the page's main world and every other frame
// cannot reach the message handler. It takes calls that the top frame posts
// to itself and hands them on.
(() => {
  if (window !== window.top || location.protocol !== "morvalix:" || location.host !== "localhost") return;
  window.addEventListener("message", (e) => {
    if (e.source !== window || !e.data) return;
    // A call, or the page's word on a channel (what it has taken, or that it closed it).
    const message = typeof e.data.morvalixCall === "object" ? e.data.morvalixCall : e.data.morvalixChannel;
    if (typeof message !== "object" || message === null) return;
    if (message === e.data.morvalixChannel && typeof message.channel !== "number") return;
    window.webkit.messageHandlers.morvalix.postMessage(JSON.stringify(message));
  });
})();
