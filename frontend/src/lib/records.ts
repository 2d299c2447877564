// The service's records as the page reads them (wire names).

export interface Column {
  name: string;
  type: string;
  nullable: boolean;
  primary: boolean;
  autoIncrement?: boolean;
  default?: unknown;
  /** Computed by the server; never written. */
  generated?: boolean;
}

export interface QueryResult {
  columns: Column[];
  rows: unknown[][];
  total: number;
  hasMore: boolean;
  duration: number;
  affected: number;
}

export interface Filter {
  column: string;
  operator: string;
  value: string;
}

export interface TableRecord {
  name: string;
  type: string;
}

export type ChangeKind =
  | "insert"
  | "update"
  | "delete"
  | "rename_table"
  | "rename_column"
  | "column_type"
  | "create_index"
  | "drop_index"
  | "materialize_index";

export interface Change {
  key: string;
  kind: ChangeKind;
  schema: string;
  table: string;
  original: Record<string, unknown>;
  values: Record<string, unknown>;
}

/** One statement of a change batch; a change may produce several, all carrying its key. */
export interface Statement {
  preview: string;
  key: string;
  sql: string;
  args: unknown[];
}

export interface Index {
  name: string;
  columns: string[];
  unique: boolean;
  primary: boolean;
  type: string;
  definition: string;
  protectedReason: string;
  note: string;
}

export interface IndexCatalog {
  indexes: Index[];
  canCreate: boolean;
  note: string;
}

/** One running operation: the application's own request ("app") or a server session ("database"). */
export interface Process {
  id: string;
  connectionId: string;
  source: "app" | "database" | string;
  query: string;
  state: string;
  user: string;
  database: string;
  startedAt: string;
  canCancel: boolean;
}

export interface StashEntry {
  id: string;
  connectionId: string;
  createdAt: string;
  expiresAt: string;
  status: "pending" | "committed" | "rolled back" | string;
  sql: string;
  rows: number;
}

export interface Routine {
  id: string;
  name: string;
  kind: string;
  arguments: string;
  definition: string;
  complete: boolean;
  note?: string;
}

export interface RoutineSave {
  id: string;
  schema: string;
  routineId: string;
  original: string;
  definition: string;
}

export interface Settings {
  stashEnabled: boolean;
  stashMinutes: number;
}
