// Runs in the desktop's own script world, in the top frame of
// morvalix://localhost only: the page's main world and every other frame
// cannot reach the message handler. It takes calls that the top frame posts
// to itself and hands them on.
(() => {
  if (window !== window.top || location.protocol !== "morvalix:" || location.host !== "localhost") return;
  window.addEventListener("message", (e) => {
    if (e.source !== window || !e.data || typeof e.data.morvalixCall !== "object") return;
    window.webkit.messageHandlers.morvalix.postMessage(JSON.stringify(e.data.morvalixCall));
  });
})();
