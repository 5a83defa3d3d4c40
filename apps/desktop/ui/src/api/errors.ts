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
  git_failed: "Git refused the action.",
  commit_message_empty: "Write a commit message first.",
  path_invalid: "That path cannot be used in this project.",
  file_unreadable: "That file cannot be read.",
  not_found: "That no longer exists.",
  memory_not_found: "That memory no longer exists.",
  memory_secret_detected: "That text looks like it holds a secret, so it was not saved.",
  memory_task_not_found: "That capture is no longer known to the server.",
  memory_capture_not_found: "That capture is no longer waiting.",
  memory_consolidation_stale: "The memories changed since that consolidation, so it cannot be undone.",
  memory_import_version: "That archive was written by a version this server does not read.",
  memory_import_invalid: "That file is not a memory archive.",
  memory_import_project_required: "Choose a project here for every project in the archive.",
  memory_import_reference_required: "That archive refers to records it does not hold.",
  memory_import_too_large: "That archive is larger than an import may be: at most 20 MB and 20,000 records.",
  memory_import_failed: "That file could not be read.",
  memory_export_failed: "The export could not be saved.",
  backup_location_required: "Choose a backup folder first.",
  backup_location_invalid: "That folder cannot hold backups.",
  backup_location_unavailable: "The folder could not be chosen.",
  backup_required: "There is no backup to copy yet.",
  backup_copy_busy: "A copy is already being made.",
  backup_copy_failed: "The copy could not be made.",
  backup_scope_invalid: "That backup scope is not valid.",
  backup_retention_invalid: "Those retention counts are not valid.",
  backup_time_invalid: "That backup time is not valid.",
  backup_settings_failed: "The backup settings could not be saved.",
  backup_failed: "The backup could not be made.",
  request_failed: "The request failed.",
  term_not_found: "That terminal is gone.",
  term_invalid: "The terminal could not take that.",
  term_spawn_failed: "The terminal could not be started.",
  term_closing: "The desktop is closing its terminals.",
  cli_missing: "That agent's command is not installed.",
  stt_not_configured: "No key is set for speech to text.",
  stt_key_rejected: "The transcription service refused the key.",
  stt_credits_exhausted: "The transcription account has no credits left.",
  stt_rate_limited: "The transcription service asks to wait a moment.",
  stt_upstream_error: "The transcription service failed.",
  keychain_unavailable: "The system keyring is not available.",
  stt_config_invalid: "The speech settings could not be read or saved.",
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
