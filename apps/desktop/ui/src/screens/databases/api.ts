// The database tool's routes and the records they answer. Connection strings
// never come to the page: a connection is shown by its target (host, port and
// database) and env file values arrive masked.
import { request } from "../../api/client";

export type ConnStatus = "ready" | "stopped" | "missing" | "unknown";

export interface Conn {
  id: string;
  name: string;
  kind: string;
  source: string;
  target: string;
  local: boolean;
  readOnly: boolean;
  supported: boolean;
  compose?: string;
  vault?: string;
  vaultLost?: boolean;
  secret?: string;
  file?: string;
  status?: ConnStatus;
}

export interface ConnList {
  connections: Conn[];
  docker?: "ready" | "stopped" | "missing";
}

export interface Table {
  schema: string;
  name: string;
  view: boolean;
  rows: number;
}

export interface Column {
  name: string;
  type: string;
  pk: boolean;
  nullable: boolean;
}

export type Cell = string | number | boolean | null;

export interface DbPage {
  columns: Column[];
  rows: Cell[][];
  total: number;
  affected: number;
  truncated: boolean;
  ms: number;
}

export type FilterOp = "eq" | "ne" | "gt" | "lt" | "null" | "notnull" | "contains";

export interface Filter {
  column: string;
  op: FilterOp;
  value: string;
}

export interface RowsQuery {
  schema: string;
  table: string;
  limit: number;
  offset: number;
  sort?: string;
  desc?: boolean;
  filters: Filter[];
}

export interface VaultPreview {
  file: string;
  line: number;
  before: string;
  after: string;
  history: boolean;
}

export interface Moved {
  id: string;
  leftover: string[] | null;
}

export interface ProjectVault {
  connections: Conn[];
  keys: { file: string; line: number; name: string }[];
}

const enc = encodeURIComponent;
const db = (project: string, conn: string) => `/v1/projects/${enc(project)}/db/${enc(conn)}`;

export const dbApi = {
  connections: (project: string) => request<ConnList>("GET", `/v1/projects/${enc(project)}/db/connections`),
  tables: (project: string, conn: string) => request<Table[]>("GET", `${db(project, conn)}/tables`),
  rows: (project: string, conn: string, q: RowsQuery, signal?: AbortSignal) =>
    request<DbPage>("POST", `${db(project, conn)}/rows`, { body: q, signal }),
  query: (project: string, conn: string, sql: string) => request<DbPage>("POST", `${db(project, conn)}/query`, { body: { sql } }),
  start: (project: string, conn: string) => request<Conn>("POST", `${db(project, conn)}/start`),
  previewVault: (project: string, conn: string) => request<VaultPreview>("GET", `${db(project, conn)}/vault`),
  toVault: (project: string, conn: string) => request<Moved>("POST", `${db(project, conn)}/vault`),
  fromVault: (project: string, conn: string) => request<Conn>("DELETE", `${db(project, conn)}/vault`),
  projectVault: (project: string) => request<ProjectVault>("GET", `/v1/projects/${enc(project)}/vault`),
};

export const dbKeys = {
  all: (project: string) => ["projects", project, "db"] as const,
  connections: (project: string) => ["projects", project, "db", "connections"] as const,
  tables: (project: string, conn: string) => ["projects", project, "db", conn, "tables"] as const,
  rows: (project: string, conn: string, q: RowsQuery) => ["projects", project, "db", conn, "rows", q] as const,
  preview: (project: string, conn: string) => ["projects", project, "db", conn, "vault"] as const,
  projectVault: (project: string) => ["projects", project, "vault"] as const,
};

export const dbSentences: Record<string, string> = {
  db_conn_not_found: "That connection is no longer found in the project.",
  db_unsupported: "This kind of database cannot be browsed here.",
  db_dsn_invalid: "The connection's address could not be read.",
  db_start_unsupported: "This database has no compose file to start it from.",
  db_docker_missing: "Docker is not installed.",
  db_table_not_found: "That table does not exist.",
  db_column_invalid: "That column does not exist.",
  db_filter_invalid: "That filter cannot be used.",
  db_query_failed: "The database refused the statement.",
  db_read_only: "This connection is read-only: statements that change data are refused.",
  db_unreachable: "The database could not be reached.",
  db_auth_failed: "The database did not accept the credentials.",
  db_database_missing: "That database does not exist on the server.",
  db_start_failed: "The database could not be started.",
  db_timeout: "The database did not answer in time.",
  db_internal: "The database tool failed.",
  db_vault_unsupported: "This connection's address cannot be moved.",
  db_vault_ambiguous: "More than one line of the env file sets this key.",
  db_vault_too_long: "The address is too long for the keyring.",
  db_vault_missing: "The keyring no longer holds this address.",
  db_vault_failed: "The keyring could not be reached.",
};

export const statusLabel: Record<ConnStatus, string> = {
  ready: "Running",
  stopped: "Stopped",
  missing: "File missing",
  unknown: "Unknown",
};

export const filterOps: { op: FilterOp; label: string; value: boolean }[] = [
  { op: "eq", label: "=", value: true },
  { op: "ne", label: "≠", value: true },
  { op: "gt", label: ">", value: true },
  { op: "lt", label: "<", value: true },
  { op: "contains", label: "contains", value: true },
  { op: "null", label: "is empty", value: false },
  { op: "notnull", label: "is not empty", value: false },
];

export function cellText(c: Cell): string {
  if (c === null) return "NULL";
  if (typeof c === "string") return c;
  return String(c);
}
