// The error codes the screens of this bundle can meet, and the sentence each
// is shown as. An unknown code is still shown: as its words.

export const errorSentences = {
  server_not_running: "The server is not running.",
  forbidden: "The development server refused to hand over the connection.",
  desktop_required: "This needs the desktop app.",
  invalid_request: "The server could not accept that request.",
  folder_not_found: "That folder does not exist.",
  folder_unreadable: "That folder cannot be read.",
  not_git_repo: "That folder is not a git repository.",
  project_not_found: "That project no longer exists.",
  project_exists: "That folder is already a project.",
  project_missing: "The project's folder is gone.",
  project_locked: "That project cannot be changed.",
  run_busy: "An agent is working in that project right now.",
  branch_unknown: "That branch does not exist.",
  branch_switch_failed: "Git could not switch the branch.",
  tool_cache_cleanup_failed: "The project was removed, but its caches could not be cleaned up.",
  runner_unavailable: "The runner is not connected.",
  db_unavailable: "The database is not available.",
  store_unavailable: "The server could not read or write its records.",
  unauthorized: "The server did not accept this window's credentials.",
  update_required: "An update must be installed first.",
  capacity_invalid: "The server's answer about work in flight was not understood.",
  capacity_failed: "The work in flight could not be counted.",
  runtime_busy: "The desktop is busy; try again.",
  backups_open_failed: "The backups folder could not be opened.",
  instance_invalid: "The instance name is not valid.",
  system_language_unavailable: "The system languages could not be read.",
  connection_invalid: "The server's connection file is not valid.",
  connection_not_loopback: "The server's connection file names an address off this machine.",
  connection_token_invalid: "The server's connection file holds no valid token.",
  unbundled: "System notifications are not available for this build.",
  open_refused: "That link cannot be opened.",
  bridge_failed: "The desktop did not answer.",
  request_failed: "The request failed.",
  term_not_found: "That terminal is gone.",
  term_invalid: "The terminal could not take that.",
  term_spawn_failed: "The terminal could not be started.",
  term_closing: "The desktop is closing its terminals.",
  cli_missing: "That agent's command is not installed.",
} as const;

export type KnownErrorCode = keyof typeof errorSentences;
// Any code the server sends; the known ones are spelled out for the screens.
export type ErrorCode = KnownErrorCode | (string & {});

export function sentenceFor(code: ErrorCode): string {
  const known = (errorSentences as Record<string, string>)[code];
  if (known) return known;
  const words = code.replace(/_/g, " ").trim();
  if (!words) return errorSentences.request_failed;
  return `${words[0]!.toUpperCase()}${words.slice(1)}.`;
}

// A refused request: the server's (or the desktop's) code, the HTTP status
// (0 when no answer came) and any detail the server added.
export class ApiError extends Error {
  constructor(
    readonly code: ErrorCode,
    readonly status: number,
    readonly detail?: string,
    // The refusal's whole body, for the codes whose detail is a record.
    readonly body?: unknown,
  ) {
    super(sentenceFor(code));
    this.name = "ApiError";
  }

  get sentence(): string {
    return this.detail ? `${sentenceFor(this.code)} ${this.detail}` : sentenceFor(this.code);
  }
}

export function errorText(err: unknown): string {
  if (err instanceof ApiError) return err.sentence;
  if (typeof err === "object" && err !== null && "code" in err && typeof (err as { code: unknown }).code === "string") {
    return sentenceFor((err as { code: string }).code);
  }
  return errorSentences.request_failed;
}
