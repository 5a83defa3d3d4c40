// What the page sent and received over the network, for tests that prove a
// text never reached it: every request's URL, headers and body as Chromium
// sent them, and every fetch answer's body read through a copy, the event
// stream's included (a tee of its body, read as it arrives).
import type { Page } from "@playwright/test";

export class NetLog {
  private sent: string[] = [];

  static async attach(page: Page): Promise<NetLog> {
    const log = new NetLog();
    page.on("request", (r) => {
      log.sent.push(`${r.method()} ${r.url()}\n${JSON.stringify(r.headers())}\n${r.postData() ?? ""}`);
    });
    await page.addInitScript(() => {
      const w = window as unknown as { __received: string[] };
      w.__received = [];
      const original = window.fetch.bind(window);
      window.fetch = async (...args: Parameters<typeof fetch>) => {
        const res = await original(...args);
        const copy = res.clone();
        const at = w.__received.push("") - 1;
        void (async () => {
          if (!copy.body) return;
          const reader = copy.body.getReader();
          const decoder = new TextDecoder();
          try {
            for (;;) {
              const { done, value } = await reader.read();
              if (done) break;
              w.__received[at] += decoder.decode(value, { stream: true });
            }
          } catch {
            // The page aborted the request; what came so far is kept.
          }
        })();
        return res;
      };
    });
    return log;
  }

  requests(): string[] {
    return [...this.sent];
  }

  async received(page: Page): Promise<string[]> {
    return page.evaluate(() => (window as unknown as { __received: string[] }).__received);
  }
}
