// Speech to text: the transcription service's key, kept by the server in the
// system keyring and shown only as its hint, and the model it uses. The key
// typed here goes to the server once and is never read back.
import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { useState } from "react";
import { keys, request } from "../../api/client";
import { ApiError, errorText, sentenceFor } from "../../api/errors";
import { Button } from "../../ui/button";
import { Field } from "../../ui/field";

export interface SttStatus {
  configured: boolean;
  model: string;
  key_hint?: string;
}

export function sttRefusal(err: unknown): string {
  if (err instanceof ApiError) return sentenceFor(err.code);
  return errorText(err);
}

const getStt = () => request<SttStatus>("GET", "/v1/settings/stt");
const putStt = (body: { key?: string; model?: string }) => request<SttStatus>("PUT", "/v1/settings/stt", { body });

export function Speech() {
  const qc = useQueryClient();
  const status = useQuery({ queryKey: keys.stt, queryFn: getStt });
  const [key, setKey] = useState("");
  const [model, setModel] = useState<string | null>(null);
  const save = useMutation({
    mutationFn: putStt,
    onSuccess: (s) => {
      qc.setQueryData(keys.stt, s);
      setKey("");
      setModel(null);
    },
  });
  if (status.isPending) return <p className="text-sm text-muted">Reading the speech settings…</p>;
  if (status.error) return <p role="alert" className="text-sm text-danger">{sttRefusal(status.error)}</p>;
  const s = status.data;
  const shownModel = model ?? s.model;
  return (
    <form
      aria-label="Speech to text"
      className="flex max-w-lg flex-col gap-3"
      onSubmit={(e) => {
        e.preventDefault();
        const body: { key?: string; model?: string } = {};
        if (key.trim()) body.key = key.trim();
        if (model !== null && model.trim() && model.trim() !== s.model) body.model = model.trim();
        if (Object.keys(body).length) save.mutate(body);
      }}
    >
      <p className="text-[13px] text-muted">
        Dictation in the chat is sent to OpenRouter's transcription service with your key. The key stays in this machine's keyring.
      </p>
      <p data-testid="stt-state" className="text-sm">
        {s.configured ? `Key set${s.key_hint ? ` (${s.key_hint})` : ""}` : "No key set"}
      </p>
      <Field
        label={s.configured ? "Replace the key" : "API key"}
        type="password"
        autoComplete="off"
        value={key}
        onChange={(e) => setKey(e.target.value)}
      />
      <Field label="Model" value={shownModel} onChange={(e) => setModel(e.target.value)} spellCheck={false} />
      {save.error ? (
        <p role="alert" className="text-sm text-danger">
          {sttRefusal(save.error)}
        </p>
      ) : null}
      <div className="flex gap-2">
        <Button type="submit" variant="primary" disabled={save.isPending || (!key.trim() && (model === null || model.trim() === s.model || !model.trim()))}>
          Save
        </Button>
        {s.configured ? (
          <Button variant="danger" disabled={save.isPending} onClick={() => save.mutate({ key: "" })}>
            Remove the key
          </Button>
        ) : null}
      </div>
    </form>
  );
}
