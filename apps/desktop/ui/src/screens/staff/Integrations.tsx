// The message channels staff agents write to. Linking one takes its account
// fields (a bot token, say); the server answers what to do next, such as a
// link to open and send the bot a message, and the check asks the channel
// whether the link is complete. A secret typed here goes to the server once
// and is never shown again.
import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { useState } from "react";
import { openURL } from "../../bridge/opener";
import { Button } from "../../ui/button";
import { Field } from "../../ui/field";
import { staffApi, staffError, staffKeys, type Integration, type IntegrationStatus } from "./api";

const label = (key: string) => key.replace(/_/g, " ").replace(/^./, (c) => c.toUpperCase());

function One({ it }: { it: Integration }) {
  const qc = useQueryClient();
  const [fields, setFields] = useState<Record<string, string>>({});
  const [status, setStatus] = useState<IntegrationStatus | undefined>(it.status);
  const shown = status ?? it.status;
  const settle = (s: IntegrationStatus) => {
    setStatus(s);
    void qc.invalidateQueries({ queryKey: staffKeys.integrations });
  };
  const connect = useMutation({
    mutationFn: () => staffApi.connect(it.id, fields),
    onSuccess: (s) => {
      setFields({});
      settle(s);
    },
  });
  const check = useMutation({ mutationFn: () => staffApi.check(it.id), onSuccess: settle });
  const disconnect = useMutation({
    mutationFn: () => staffApi.disconnect(it.id),
    onSuccess: () => settle({ connected: false }),
  });
  const error = connect.error ?? check.error ?? disconnect.error;
  if (it.account.length === 0) {
    return (
      <section aria-label={label(it.id)} className="rounded-md border border-line p-3 text-[13px]">
        <h3 className="font-semibold">{label(it.id)}</h3>
        <p className="text-muted">
          {it.kind === "dataset"
            ? "Needs no account: an agent's output names the file its rows go to."
            : "Needs no account: what agents send appears in this window."}
        </p>
      </section>
    );
  }
  return (
    <section aria-label={label(it.id)} data-testid={`integration-${it.id}`} className="flex flex-col gap-2 rounded-md border border-line p-3 text-[13px]">
      <div className="flex items-center gap-2">
        <h3 className="font-semibold">{label(it.id)}</h3>
        <span data-testid="integration-state" className={shown?.connected ? "text-ok" : "text-muted"}>
          {shown?.connected ? `Connected${shown.account ? ` as ${shown.account}` : ""}` : shown?.next ? "Waiting for the link" : "Not connected"}
        </span>
      </div>
      {shown?.next ? <p data-testid="integration-next">{shown.next}</p> : null}
      {shown?.url ? (
        <div>
          <Button size="sm" onClick={() => void openURL(shown.url!)}>
            Open {shown.url}
          </Button>
        </div>
      ) : null}
      <form
        className="flex flex-wrap items-end gap-2"
        onSubmit={(e) => {
          e.preventDefault();
          connect.mutate();
        }}
      >
        {it.account.map((f) => (
          <Field
            key={f.key}
            label={label(f.key)}
            type={f.type === "secret" ? "password" : "text"}
            autoComplete="off"
            value={fields[f.key] ?? ""}
            onChange={(e) => setFields({ ...fields, [f.key]: e.target.value })}
            className="w-72"
          />
        ))}
        <Button type="submit" variant="primary" disabled={connect.isPending}>
          {shown?.connected ? "Link again" : "Link"}
        </Button>
        <Button onClick={() => check.mutate()} disabled={check.isPending || !(shown?.connected || shown?.next)}>
          Check
        </Button>
        {shown?.connected || shown?.next ? (
          <Button variant="ghost" onClick={() => disconnect.mutate()} disabled={disconnect.isPending}>
            Disconnect
          </Button>
        ) : null}
      </form>
      {error ? <p role="alert" className="text-danger">{staffError(error)}</p> : null}
    </section>
  );
}

export function Integrations() {
  const list = useQuery({ queryKey: staffKeys.integrations, queryFn: staffApi.integrations });
  return (
    <div className="flex flex-col gap-3">
      {list.error ? <p role="alert" className="text-[13px] text-danger">{staffError(list.error)}</p> : null}
      {(list.data ?? []).map((it) => (
        <One key={it.id} it={it} />
      ))}
    </div>
  );
}
