// Links never navigate the main view: web addresses and files go to the
// system's handler through the desktop (which checks its own allow-list), or
// in a browser to a new tab without a way back to this page.
import { inDesktop, invoke } from "./bridge";

export function webAddress(text: string): URL | null {
  try {
    const u = new URL(text);
    return u.protocol === "http:" || u.protocol === "https:" ? u : null;
  } catch {
    return null;
  }
}

export async function openURL(url: string): Promise<void> {
  const u = webAddress(url);
  if (!u) throw new Error("open_refused");
  if (inDesktop()) {
    await invoke("open_url", { url: u.href });
    return;
  }
  window.open(u.href, "_blank", "noopener,noreferrer");
}

export async function openPath(path: string): Promise<void> {
  await invoke("open_path", { path });
}

// Copies text, also where the asynchronous clipboard is refused (an
// insecure origin, no permission): through a selected, off-screen field.
export async function copyText(text: string): Promise<void> {
  try {
    if (navigator.clipboard?.writeText) {
      await navigator.clipboard.writeText(text);
      return;
    }
  } catch {
    // Falls through to the older way.
  }
  const area = document.createElement("textarea");
  area.value = text;
  area.setAttribute("readonly", "");
  area.style.position = "fixed";
  area.style.left = "-9999px";
  document.body.appendChild(area);
  area.select();
  const ok = document.execCommand("copy");
  area.remove();
  if (!ok) throw new Error("copy_failed");
}
