// A new request appended to a request file: typed as a method and a URL, or
// imported from a curl command line.
import { useMutation, useQueryClient } from "@tanstack/react-query";
import { useEffect, useState } from "react";
import { Button } from "../../ui/button";
import { Dialog } from "../../ui/dialog";
import { Field } from "../../ui/field";
import { requestKeys, requestSentences, requestsApi } from "./api";
import { refusal } from "./model";

export function NewRequest({ open, onOpenChange, projectId, files, onCreated }: {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  projectId: string;
  files: string[];
  onCreated: (id: string) => void;
}) {
  const qc = useQueryClient();
  const [file, setFile] = useState(files[0] ?? "requests.http");
  const [mode, setMode] = useState<"url" | "curl">("url");
  const [method, setMethod] = useState("GET");
  const [url, setUrl] = useState("");
  const [curl, setCurl] = useState("");

  useEffect(() => {
    if (open && !file) setFile(files[0] ?? "requests.http");
  }, [open]);

  const create = useMutation({
    mutationFn: () =>
      requestsApi.create(
        projectId,
        mode === "curl"
          ? { file, curl }
          : { file, request: { method: method.trim().toUpperCase(), url: url.trim(), headers: [], body: "", expectLines: [] } },
      ),
    onSuccess: (r) => {
      void qc.invalidateQueries({ queryKey: requestKeys.list(projectId) });
      onCreated(r.id);
      onOpenChange(false);
      setUrl("");
      setCurl("");
    },
  });

  return (
    <Dialog
      open={open}
      onOpenChange={onOpenChange}
      title="New request"
      width="max-w-xl"
      footer={
        <>
          <Button onClick={() => onOpenChange(false)}>Cancel</Button>
          <Button
            variant="primary"
            disabled={create.isPending || !file.trim() || (mode === "curl" ? !curl.trim() : !url.trim())}
            onClick={() => create.mutate()}
          >
            {mode === "curl" ? "Import" : "Add"}
          </Button>
        </>
      }
    >
      <form
        className="flex flex-col gap-3"
        onSubmit={(e) => {
          e.preventDefault();
          create.mutate();
        }}
      >
        <Field label="Request file" value={file} list="api-files" onChange={(e) => setFile(e.target.value)} hint="A .http file in the project; a new one is made." />
        <datalist id="api-files">
          {files.map((f) => (
            <option key={f} value={f} />
          ))}
        </datalist>
        <div role="radiogroup" aria-label="Start from" className="flex gap-4 text-[13px]">
          <label className="flex items-center gap-1.5">
            <input type="radio" checked={mode === "url"} onChange={() => setMode("url")} /> Method and URL
          </label>
          <label className="flex items-center gap-1.5">
            <input type="radio" checked={mode === "curl"} onChange={() => setMode("curl")} /> Import from curl
          </label>
        </div>
        {mode === "url" ? (
          <div className="flex items-end gap-2">
            <Field label="Method" className="w-28" value={method} onChange={(e) => setMethod(e.target.value)} />
            <Field label="URL" className="flex-1" value={url} spellCheck={false} onChange={(e) => setUrl(e.target.value)} />
          </div>
        ) : (
          <div className="flex flex-col gap-1">
            <label htmlFor="req-curl" className="text-[13px] font-medium">
              curl command
            </label>
            <textarea
              id="req-curl"
              rows={5}
              value={curl}
              spellCheck={false}
              onChange={(e) => setCurl(e.target.value)}
              placeholder="curl -X POST https://example.test/items -H 'Content-Type: application/json' -d '{}'"
              className="rounded-md border border-line bg-panel px-3 py-2 font-mono text-[12.5px]"
            />
          </div>
        )}
        {create.error ? (
          <p role="alert" className="text-sm text-danger">
            {refusal(create.error, requestSentences)}
          </p>
        ) : null}
        <button type="submit" hidden />
      </form>
    </Dialog>
  );
}
