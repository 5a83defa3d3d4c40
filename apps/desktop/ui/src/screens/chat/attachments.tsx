// Attachments: the server's size limits by kind, checked before a file is
// sent, and images drawn from the server's own attachment route (fetched
// with the bearer, shown through an object URL).
import { useEffect, useState } from "react";
import { baseURL, connection } from "../../api/client";

export const limits = { image: 10 * 1024 * 1024, text: 1024 * 1024, pdf: 20 * 1024 * 1024 } as const;

const imageTypes = new Set(["image/png", "image/jpeg", "image/gif", "image/webp"]);

// The kind the server will most likely give the file; it decides from the bytes.
export function guessKind(file: { type: string; name: string }): keyof typeof limits {
  if (imageTypes.has(file.type)) return "image";
  if (file.type === "application/pdf" || /\.pdf$/i.test(file.name)) return "pdf";
  return "text";
}

export function formatSize(n: number): string {
  if (n >= 1024 * 1024) return `${(n / (1024 * 1024)).toFixed(n % (1024 * 1024) ? 1 : 0)} MB`;
  if (n >= 1024) return `${Math.round(n / 1024)} KB`;
  return `${n} B`;
}

// The reason a file cannot be attached, or null.
export function refusal(file: { type: string; name: string; size: number }): string | null {
  const kind = guessKind(file);
  if (file.size === 0) return `${file.name} is empty.`;
  if (file.size > limits[kind]) return `${file.name} is ${formatSize(file.size)}; a ${kind} file may be at most ${formatSize(limits[kind])}.`;
  return null;
}

export const limitsText = `Images up to ${formatSize(limits.image)}, PDF up to ${formatSize(limits.pdf)}, text up to ${formatSize(limits.text)}.`;

const idPattern = /^(?:https?:\/\/(?:127\.0\.0\.1|localhost|\[::1\])(?::\d+)?)?\/v1\/attachments\/([A-Za-z0-9_-]{1,64})$/;

// The attachment id of an image source, when it names the server's own route.
export function attachmentId(src: string): string | null {
  return idPattern.exec(src)?.[1] ?? null;
}

export function AttachmentImage({ id, name }: { id: string; name: string }) {
  const [url, setUrl] = useState<string | null>(null);
  const [failed, setFailed] = useState(false);
  useEffect(() => {
    let made: string | null = null;
    let live = true;
    void (async () => {
      try {
        const c = await connection();
        const res = await fetch(`${baseURL(c)}/v1/attachments/${encodeURIComponent(id)}`, {
          headers: { Authorization: `Bearer ${c.token}` },
        });
        const type = res.headers.get("Content-Type") ?? "";
        if (!res.ok || !imageTypes.has(type.split(";")[0]!.trim())) throw new Error("not an image");
        const blob = await res.blob();
        if (!live) return;
        made = URL.createObjectURL(blob);
        setUrl(made);
      } catch {
        if (live) setFailed(true);
      }
    })();
    return () => {
      live = false;
      if (made) URL.revokeObjectURL(made);
    };
  }, [id]);
  if (failed) return <span className="text-muted">[image: {name}]</span>;
  if (!url) return <span className="inline-block h-24 w-32 animate-pulse rounded bg-raised" aria-label={`Loading ${name}`} />;
  return <img src={url} alt={name} className="max-h-64 max-w-full rounded border border-line" />;
}
