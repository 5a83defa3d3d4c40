// The project's files as a tree and one file in the viewer: text with
// highlighting, images drawn from their bytes, and a big file cut to what
// the server reads of it, never fetched whole.
import { useQuery } from "@tanstack/react-query";
import { useVirtualizer } from "@tanstack/react-virtual";
import { ChevronDown, ChevronRight, File as FileIcon } from "lucide-react";
import { useEffect, useMemo, useRef, useState } from "react";
import { repoApi, repoKeys, type FileText } from "../../api/repo";
import { cx } from "../../ui/cx";
import { highlight } from "../chat/highlight";
import { extension, fileRead, fileTree, formatSize, imageLimit, shownAs, visibleRows } from "./model";
import { Refusal } from "./Refusal";

function Tree({ paths, selected, onOpen }: { paths: string[]; selected: string | null; onOpen: (p: string) => void }) {
  const tree = useMemo(() => fileTree(paths), [paths]);
  const [open, setOpen] = useState<ReadonlySet<string>>(() => new Set());
  const rows = useMemo(() => visibleRows(tree, open), [tree, open]);
  const scroller = useRef<HTMLDivElement>(null);
  const virtual = useVirtualizer({ count: rows.length, getScrollElement: () => scroller.current, estimateSize: () => 26, overscan: 12 });
  const toggle = (p: string) =>
    setOpen((o) => {
      const next = new Set(o);
      if (!next.delete(p)) next.add(p);
      return next;
    });
  return (
    <div ref={scroller} role="tree" aria-label="Files" className="h-[560px] overflow-y-auto rounded-md border border-line bg-panel py-1">
      <div style={{ height: virtual.getTotalSize(), position: "relative" }}>
        {virtual.getVirtualItems().map((v) => {
          const { node, depth } = rows[v.index]!;
          const folder = node.children !== undefined;
          const isOpen = folder && open.has(node.path);
          return (
            <button
              key={node.path}
              type="button"
              role="treeitem"
              aria-expanded={folder ? isOpen : undefined}
              aria-selected={!folder && node.path === selected}
              data-path={node.path}
              onClick={() => (folder ? toggle(node.path) : onOpen(node.path))}
              className={cx(
                "absolute left-0 flex w-full items-center gap-1 pr-2 text-left text-[13px]",
                !folder && node.path === selected ? "bg-raised" : "hover:bg-raised",
              )}
              style={{ top: v.start, height: v.size, paddingLeft: 8 + depth * 14 }}
            >
              {folder ? (
                isOpen ? <ChevronDown aria-hidden className="h-3.5 w-3.5 shrink-0 text-muted" /> : <ChevronRight aria-hidden className="h-3.5 w-3.5 shrink-0 text-muted" />
              ) : (
                <FileIcon aria-hidden className="h-3.5 w-3.5 shrink-0 text-muted" />
              )}
              <span className="truncate">{node.name}</span>
            </button>
          );
        })}
      </div>
    </div>
  );
}

function Image({ project, file }: { project: string; file: FileText }) {
  const blob = useQuery({
    queryKey: [...repoKeys.file(project, file.path), "raw", file.size],
    queryFn: ({ signal }) => repoApi.raw(project, file.path, signal),
    staleTime: 0,
    gcTime: 0,
  });
  const [url, setUrl] = useState<string | null>(null);
  useEffect(() => {
    if (!blob.data) return;
    const u = URL.createObjectURL(blob.data);
    setUrl(u);
    return () => URL.revokeObjectURL(u);
  }, [blob.data]);
  if (blob.error) return <Refusal error={blob.error} />;
  if (!url) return <p className="text-sm text-muted">Loading the image…</p>;
  return <img src={url} alt={file.path} data-testid="file-image" className="max-h-[560px] max-w-full rounded-md border border-line bg-[repeating-conic-gradient(var(--raised)_0_25%,transparent_0_50%)] bg-[length:16px_16px] object-contain" />;
}

function Code({ text, lang }: { text: string; lang: string }) {
  const lines = useMemo(() => highlight(text, lang), [text, lang]);
  // Text without highlighting is one text node, however many lines it has.
  const plain = lines.every((l) => l.every((t) => !t.cls));
  if (plain) {
    return (
      <pre data-testid="file-text" className="max-h-[560px] overflow-auto rounded-md border border-line bg-panel p-3 font-mono text-[12.5px] leading-5">
        {text}
      </pre>
    );
  }
  return (
    <pre data-testid="file-text" className="max-h-[560px] overflow-auto rounded-md border border-line bg-panel p-3 font-mono text-[12.5px] leading-5">
      {lines.map((l, i) => (
        <div key={i}>
          {l.map((t, j) => (t.cls ? <span key={j} className={t.cls}>{t.text}</span> : t.text))}
          {"\n"}
        </div>
      ))}
    </pre>
  );
}

function Viewer({ project, path }: { project: string; path: string }) {
  const file = useQuery({ queryKey: repoKeys.file(project, path), queryFn: () => repoApi.file(project, path) });
  if (file.isPending) return <p className="text-sm text-muted">Loading the file…</p>;
  if (file.error) return <Refusal error={file.error} />;
  const f = file.data;
  const shown = shownAs(f);
  return (
    <div className="flex min-w-0 flex-col gap-2">
      <div className="flex items-baseline gap-2">
        <span data-testid="file-path" className="min-w-0 truncate font-mono text-[13px]">{f.path}</span>
        <span className="ml-auto shrink-0 text-[12px] text-muted">{formatSize(f.size)}</span>
      </div>
      {shown.as === "text" && shown.cut ? (
        <p data-testid="file-cut" role="note" className="rounded-md border border-warn/40 bg-warn/10 px-3 py-2 text-[13px]">
          This file is {formatSize(f.size)}: only its first {formatSize(fileRead)} is shown.
        </p>
      ) : null}
      {shown.as === "image" ? (
        shown.tooBig ? (
          <p data-testid="file-cut" role="note" className="text-sm text-muted">
            This image is {formatSize(f.size)}, more than the viewer draws ({formatSize(imageLimit)}).
          </p>
        ) : (
          <Image project={project} file={f} />
        )
      ) : shown.as === "binary" ? (
        <p className="text-sm text-muted">A binary file: it is not shown as text.</p>
      ) : f.text === "" ? (
        <p className="text-sm text-muted">An empty file.</p>
      ) : (
        <Code text={f.text} lang={extension(f.path)} />
      )}
    </div>
  );
}

export function Files({ project }: { project: string }) {
  const files = useQuery({ queryKey: repoKeys.files(project), queryFn: () => repoApi.files(project) });
  const [path, setPath] = useState<string | null>(null);
  if (files.isPending) return <p className="text-sm text-muted">Loading the files…</p>;
  if (files.error) return <Refusal error={files.error} />;
  return (
    <div className="flex gap-4">
      <div className="flex w-72 shrink-0 flex-col gap-1">
        <Tree paths={files.data.paths} selected={path} onOpen={setPath} />
        {files.data.truncated ? <p className="text-[12px] text-muted">Only the first {files.data.paths.length.toLocaleString()} files are listed.</p> : null}
      </div>
      <div className="min-w-0 flex-1">
        {path ? <Viewer key={path} project={project} path={path} /> : <p className="text-sm text-muted">Pick a file on the left to view it.</p>}
      </div>
    </div>
  );
}
