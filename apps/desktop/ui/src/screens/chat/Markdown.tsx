// Agent text as Markdown. The text is untrusted: raw HTML is dropped, links
// open outside through the desktop's opener only when clicked, and an image
// is drawn only from the server's own attachment route.
import { memo, useEffect, useState, type ReactNode } from "react";
import ReactMarkdown, { type Components } from "react-markdown";
import { openURL } from "../../bridge/opener";
import { AttachmentImage, attachmentId } from "./attachments";
import type { Token } from "./highlight";

// The parsers come with the first code block that names a language.
let highlighter: Promise<typeof import("./highlight")> | null = null;

function plain(code: string): Token[][] {
  return code.split("\n").map((l) => [{ text: l, cls: "" }]);
}

function Code({ code, lang }: { code: string; lang?: string }) {
  const [lines, setLines] = useState<Token[][]>(() => plain(code));
  useEffect(() => {
    setLines(plain(code));
    if (!lang) return;
    let live = true;
    highlighter ??= import("./highlight");
    void highlighter.then((h) => live && setLines(h.highlight(code, lang)));
    return () => {
      live = false;
    };
  }, [code, lang]);
  return (
    <pre className="my-2 overflow-x-auto rounded-md border border-line bg-raised p-3 font-mono text-[12px] leading-5">
      <code>
        {lines.map((line, i) => (
          <span key={i} className="block min-h-5">
            {line.map((t, j) => (t.cls ? <span key={j} className={t.cls}>{t.text}</span> : t.text))}
          </span>
        ))}
      </code>
    </pre>
  );
}

function textOf(children: ReactNode): string {
  if (typeof children === "string") return children;
  if (Array.isArray(children)) return children.map(textOf).join("");
  return "";
}

const components: Components = {
  // No href: the page itself can never follow an agent's link (a middle
  // click, a drag); only a click or Enter hands it to the opener.
  a: ({ href, children }) => {
    const open = () => {
      if (href) void openURL(href).catch(() => {});
    };
    return (
      <a
        role="link"
        tabIndex={0}
        title={href}
        className="cursor-pointer text-accent underline"
        onClick={(e) => {
          e.preventDefault();
          open();
        }}
        onKeyDown={(e) => {
          if (e.key === "Enter") open();
        }}
      >
        {children}
      </a>
    );
  },
  img: ({ src, alt }) => {
    const id = typeof src === "string" ? attachmentId(src) : null;
    if (!id) return <span className="text-muted">[image: {alt || "not shown"}]</span>;
    return <AttachmentImage id={id} name={alt ?? ""} />;
  },
  pre: ({ children }) => <>{children}</>,
  code: ({ className, children }) => {
    const lang = /language-([\w+-]+)/.exec(className ?? "")?.[1];
    const text = textOf(children);
    // A fenced block carries a language or a line break; the rest is inline.
    if (lang || text.includes("\n")) return <Code code={text.replace(/\n$/, "")} lang={lang} />;
    return <code className="rounded bg-raised px-1 py-0.5 font-mono text-[12px]">{children}</code>;
  },
  p: ({ children }) => <p className="my-1.5">{children}</p>,
  ul: ({ children }) => <ul className="my-1.5 list-disc pl-5">{children}</ul>,
  ol: ({ children }) => <ol className="my-1.5 list-decimal pl-5">{children}</ol>,
  h1: ({ children }) => <h3 className="mt-3 mb-1 text-base font-semibold">{children}</h3>,
  h2: ({ children }) => <h3 className="mt-3 mb-1 text-base font-semibold">{children}</h3>,
  h3: ({ children }) => <h4 className="mt-2 mb-1 font-semibold">{children}</h4>,
  blockquote: ({ children }) => <blockquote className="my-2 border-l-2 border-line pl-3 text-muted">{children}</blockquote>,
  table: ({ children }) => <table className="my-2 border-collapse text-[13px]">{children}</table>,
  th: ({ children }) => <th className="border border-line px-2 py-1 text-left">{children}</th>,
  td: ({ children }) => <td className="border border-line px-2 py-1">{children}</td>,
};

export const Markdown = memo(function Markdown({ text }: { text: string }) {
  return (
    <div className="text-sm leading-6 break-words">
      <ReactMarkdown skipHtml components={components}>
        {text}
      </ReactMarkdown>
    </div>
  );
});

export default Markdown;
