// Row keys, display rows and the staging of row and structure edits for one table.
import { randomUuid, tupleKey } from "../lib/helpers";
import { readJson } from "../lib/json";
import type { ChangeKind, Column, QueryResult } from "../lib/records";
import { sameCellValue } from "../grid/values";
import type { StagedChange } from "./stagedChanges";

/** The table a browser shows, with what its edits need to know. */
export interface TableScope {
  connectionId: string;
  schema: string;
  table: string;
  engine: string;
  /** The table's column metadata (primary keys, auto-increment). */
  metadata: readonly Column[];
}

export interface DisplayRow {
  /** Stable while inserts come and go: "insert:" + key or "row:" + result index. */
  id: string;
  values: unknown[];
  /** The result row as the service gave it; none for a staged insert. */
  source?: unknown[];
  change?: StagedChange;
}

export function rowMap(columns: readonly Column[], row: readonly unknown[]): Record<string, unknown> {
  const map: Record<string, unknown> = {};
  columns.forEach((column, index) => {
    map[column.name] = row[index];
  });
  return map;
}

export function rowKey(scope: TableScope, columns: readonly Column[], row: readonly unknown[]): string {
  const primary = new Set(scope.metadata.filter((c) => c.primary).map((c) => c.name));
  const full = rowMap(columns, row);
  let key: Record<string, unknown> = full;
  if (primary.size) {
    key = {};
    for (const column of scope.metadata) if (column.primary) key[column.name] = full[column.name];
  }
  return tupleKey(scope.connectionId, scope.schema, scope.table, key);
}

function inTable(change: StagedChange, scope: TableScope): boolean {
  return change.connectionId === scope.connectionId && change.schema === scope.schema && change.table === scope.table;
}

/** Staged inserts of the table first, then the result rows with their staged changes laid over them. */
export function displayRows(changes: readonly StagedChange[], scope: TableScope, result?: QueryResult): DisplayRow[] {
  const columns = result?.columns ?? [];
  const rows: DisplayRow[] = [];
  const tied = new Map<string, StagedChange>();
  for (const change of changes) {
    if (!inTable(change, scope)) continue;
    if (change.kind === "insert") {
      rows.push({ id: `insert:${change.key}`, values: columns.map((c) => change.values[c.name]), change });
    } else if (change.kind === "update" || change.kind === "delete") {
      tied.set(change.key, change);
    }
  }
  result?.rows.forEach((row, index) => {
    const change = tied.get(rowKey(scope, columns, row));
    const values =
      change?.kind === "update"
        ? columns.map((c, i) => (Object.hasOwn(change.values, c.name) ? change.values[c.name] : row[i]))
        : [...row];
    rows.push({ id: `row:${index}`, values, source: row, change });
  });
  return rows;
}

/** The store's list after one cell edit; unchanged for a row staged for deletion. */
export function editCell(
  list: StagedChange[],
  scope: TableScope,
  columns: readonly Column[],
  row: DisplayRow,
  column: string,
  value: unknown,
): StagedChange[] {
  if (row.change?.kind === "delete") return list;
  const change: StagedChange = row.change ?? {
    key: rowKey(scope, columns, row.source ?? []),
    connectionId: scope.connectionId,
    schema: scope.schema,
    table: scope.table,
    kind: "update",
    original: rowMap(columns, row.source ?? []),
    values: {},
  };
  const values = { ...change.values, [column]: value };
  if (change.kind === "update" && sameCellValue(value, change.original[column])) delete values[column];
  const at = list.findIndex((c) => c.key === change.key);
  if (change.kind === "update" && Object.keys(values).length === 0) {
    return at < 0 ? list : list.filter((_, i) => i !== at);
  }
  const next = { ...change, values };
  if (at < 0) return [...list, next];
  return list.map((c, i) => (i === at ? next : c));
}

function parsedDocument(value: unknown): Record<string, unknown> {
  let doc = value;
  if (typeof doc === "string") {
    try {
      doc = readJson(doc);
    } catch {
      return {};
    }
  }
  if (!doc || typeof doc !== "object" || Array.isArray(doc)) return {};
  const copy = { ...(doc as Record<string, unknown>) };
  delete copy._id;
  return copy;
}

/** A staged insert, empty or copied from a display row; the caller puts it at the front. */
export function newRow(scope: TableScope, columns: readonly Column[], duplicate?: DisplayRow): StagedChange {
  const values: Record<string, unknown> = {};
  const primary = new Set(scope.metadata.filter((c) => c.primary).map((c) => c.name));
  if (scope.engine === "mysql") {
    for (const column of scope.metadata) if (column.autoIncrement) values[column.name] = null;
  }
  if (scope.engine === "redis" && !duplicate) Object.assign(values, { type: "string", ttl: -1, value: "" });
  if (duplicate) {
    // The server fills generated columns and, outside MySQL, identity columns: the copy leaves
    // them to it.
    const filled = new Set(
      scope.metadata.filter((c) => c.generated || (c.autoIncrement && scope.engine !== "mysql")).map((c) => c.name),
    );
    columns.forEach((column, index) => {
      if (primary.has(column.name) || column.primary || filled.has(column.name)) return;
      values[column.name] = duplicate.values[index];
    });
  }
  if (scope.engine === "mongodb") {
    const at = columns.findIndex((c) => c.name === "document");
    values.document = duplicate && at >= 0 ? parsedDocument(duplicate.values[at]) : {};
  }
  return {
    key: randomUuid(),
    connectionId: scope.connectionId,
    schema: scope.schema,
    table: scope.table,
    kind: "insert",
    original: {},
    values,
  };
}

/** Stages deletes for the rows: staged inserts are dropped, the others come back as deletes. */
export function deleteRows(
  list: StagedChange[],
  scope: TableScope,
  columns: readonly Column[],
  rows: readonly DisplayRow[],
): StagedChange[] {
  const drop = new Set(rows.map((r) => r.change?.key).filter(Boolean));
  const next = list.filter((c) => !drop.has(c.key));
  for (const row of rows) {
    if (row.change?.kind === "insert" || !row.source) continue;
    next.push({
      key: rowKey(scope, columns, row.source),
      connectionId: scope.connectionId,
      schema: scope.schema,
      table: scope.table,
      kind: "delete",
      original: rowMap(columns, row.source),
      values: {},
    });
  }
  return next;
}

export type StructureKind = Extract<ChangeKind, "rename_table" | "rename_column" | "column_type">;

/** Stages a rename or type change, replacing an earlier one of the same kind and target. */
export function stageStructure(
  list: StagedChange[],
  scope: Omit<TableScope, "metadata" | "engine">,
  kind: StructureKind,
  column: Column | undefined,
  value: string,
): StagedChange[] {
  const key = JSON.stringify([scope.connectionId, scope.schema, scope.table, kind, column?.name ?? ""]);
  const next = list.filter((c) => c.key !== key);
  const current = kind === "column_type" ? column?.type : (column?.name ?? scope.table);
  if (value === current) return next;
  next.push({
    key,
    connectionId: scope.connectionId,
    schema: scope.schema,
    table: scope.table,
    kind,
    original: column ? { name: column.name, type: column.type } : {},
    values: { name: value },
  });
  return next;
}
