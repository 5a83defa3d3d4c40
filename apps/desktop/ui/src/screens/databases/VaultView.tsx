// Moving a connection's address out of its env file into the keyring, and
// back. The preview shows the file's line before and after, values masked,
// and warns when the file is in the repository's history already.
import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { KeyRound, Undo2 } from "lucide-react";
import { Button } from "../../ui/button";
import { dbApi, dbKeys, dbSentences, type Conn } from "./api";
import { refusal } from "./model";

export function VaultView({ projectId, conn }: { projectId: string; conn: Conn }) {
  const qc = useQueryClient();
  const movable = !conn.vault && conn.kind === "postgres" && !!conn.file;
  const preview = useQuery({
    queryKey: dbKeys.preview(projectId, conn.id),
    queryFn: () => dbApi.previewVault(projectId, conn.id),
    enabled: movable,
    retry: false,
  });
  const others = useQuery({ queryKey: dbKeys.projectVault(projectId), queryFn: () => dbApi.projectVault(projectId) });
  const done = () => {
    void qc.invalidateQueries({ queryKey: dbKeys.all(projectId) });
    void qc.invalidateQueries({ queryKey: dbKeys.projectVault(projectId) });
  };
  const move = useMutation({ mutationFn: () => dbApi.toVault(projectId, conn.id), onSuccess: done });
  const back = useMutation({ mutationFn: () => dbApi.fromVault(projectId, conn.id), onSuccess: done });
  const err = move.error ?? back.error;

  return (
    <div className="flex flex-col gap-4">
      {conn.vault ? (
        <section className="flex flex-col gap-2 rounded-lg border border-line bg-panel p-4">
          <p className="text-sm">
            This address is kept in the system keyring; {conn.file ?? "the env file"} holds a stand-in address that only this
            machine's server can use.
          </p>
          <Button className="self-start" disabled={back.isPending} onClick={() => back.mutate()}>
            <Undo2 aria-hidden className="h-4 w-4" /> Put the address back into {conn.file ?? "the file"}
          </Button>
        </section>
      ) : movable ? (
        <section className="flex flex-col gap-3 rounded-lg border border-line bg-panel p-4">
          <p className="text-sm">
            Move the password out of {conn.file} into the system keyring. The file keeps a stand-in address; putting it back
            restores the line as it was.
          </p>
          {preview.isPending ? <p className="text-sm text-muted">Reading the file…</p> : null}
          {preview.error ? <p role="alert" className="text-sm text-danger">{refusal(preview.error, dbSentences)}</p> : null}
          {preview.data ? (
            <div data-testid="vault-preview" className="flex flex-col gap-1 font-mono text-[12.5px]">
              <p className="font-sans text-[12px] text-muted">
                {preview.data.file}, line {preview.data.line}
              </p>
              <p className="break-all text-danger">− {preview.data.before}</p>
              <p className="break-all text-ok">+ {preview.data.after}</p>
              {preview.data.history ? (
                <p className="font-sans text-[13px] text-warn">
                  This file is in the repository's history: the password stays readable in earlier commits. Change it on the
                  database as well.
                </p>
              ) : null}
            </div>
          ) : null}
          <Button variant="primary" className="self-start" disabled={!preview.data || move.isPending} onClick={() => move.mutate()}>
            <KeyRound aria-hidden className="h-4 w-4" /> Move into the keyring
          </Button>
        </section>
      ) : (
        <p className="text-sm text-muted">Only a PostgreSQL address read from an env file can be moved into the keyring.</p>
      )}
      {move.data?.leftover?.length ? (
        <p className="text-[13px] text-warn">
          {move.data.leftover.join(", ")} in the same file still {move.data.leftover.length === 1 ? "holds" : "hold"} this
          password.
        </p>
      ) : null}
      {err ? (
        <p role="alert" className="text-sm text-danger">
          {refusal(err, dbSentences)}
        </p>
      ) : null}
      {others.data && others.data.keys.length > 0 ? (
        <section className="flex flex-col gap-1">
          <h3 className="text-[12px] font-medium uppercase tracking-wide text-muted">Other secrets in env files</h3>
          <ul className="flex flex-col font-mono text-[12.5px]">
            {others.data.keys.map((k) => (
              <li key={`${k.file}:${k.line}`}>
                {k.name} <span className="text-muted">· {k.file}:{k.line}</span>
              </li>
            ))}
          </ul>
        </section>
      ) : null}
    </div>
  );
}
