// A refused request as the server's code in a sentence, with git's own
// words below it when the server passed them on.
import { ApiError, errorText, sentenceFor } from "../../api/errors";

export function Refusal({ error, hint, className }: { error: unknown; hint?: string | null; className?: string }) {
  const code = error instanceof ApiError ? error.code : undefined;
  return (
    <div role="alert" data-code={code} className={className ?? "flex flex-col gap-1 text-[13px] text-danger"}>
      <p>{code ? sentenceFor(code) : errorText(error)}</p>
      {hint ? <p className="text-fg">{hint}</p> : null}
      {error instanceof ApiError && error.detail ? (
        <pre className="max-h-40 overflow-auto whitespace-pre-wrap rounded-md bg-raised p-2 font-mono text-[12px] text-fg">{error.detail}</pre>
      ) : null}
    </div>
  );
}
