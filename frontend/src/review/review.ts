// What the change review shows and decides: labels, engine notes, the statements of each change,
// and which changes a partly run commit finished.
import type { StagedChange } from "../browser/stagedChanges";
import type { ChangeKind, Statement } from "../lib/records";

export const kindLabels: Record<ChangeKind, string> = {
  insert: "Insert",
  update: "Update",
  delete: "Delete",
  rename_table: "Rename table",
  rename_column: "Rename column",
  column_type: "Change type",
  create_index: "Create index",
  drop_index: "Drop index",
  materialize_index: "Materialize index",
};

const rowKinds = new Set<string>(["insert", "update", "delete"]);

export function isRowKind(kind: string): boolean {
  return rowKinds.has(kind);
}

export function engineNote(engine: string, changes: readonly StagedChange[]): string {
  if (engine === "clickhouse") return "Changes execute separately. Completed changes cannot be rolled back.";
  if (engine === "mysql" && changes.some((change) => !isRowKind(change.kind))) {
    return "Structure changes execute separately from row edits.";
  }
  if (engine === "mongodb" && changes.length > 1) return "Committing multiple changes requires a replica set.";
  return "";
}

/** Every statement of each change, in the order the service will run them. */
export function statementsByKey(statements: readonly Statement[]): Map<string, Statement[]> {
  const byKey = new Map<string, Statement[]>();
  for (const statement of statements) {
    const list = byKey.get(statement.key);
    if (list) list.push(statement);
    else byKey.set(statement.key, [statement]);
  }
  return byKey;
}

export function statementText(statement: Statement): string {
  return statement.preview || statement.sql;
}

/** The answer of a commit that ran in part. */
export interface PartialCommit {
  affected: number;
  completedKeys: string[];
  error: string;
}

export function isPartialCommit(answer: unknown): answer is PartialCommit {
  return typeof answer === "object" && answer !== null && Array.isArray((answer as PartialCommit).completedKeys);
}

/**
 * The changes a partly run commit finished. The service lists one key per statement it ran, so a
 * change leaves staging only when every statement the preview showed for it ran; a change cut off
 * part-way stays staged with the failure shown.
 */
export function fullyApplied(completedKeys: readonly string[], statements: readonly Statement[], changes: readonly StagedChange[]): string[] {
  const ran = new Map<string, number>();
  for (const key of completedKeys) ran.set(key, (ran.get(key) ?? 0) + 1);
  const planned = statementsByKey(statements);
  return changes
    .map((change) => change.key)
    .filter((key) => {
      const done = ran.get(key) ?? 0;
      return done > 0 && done >= (planned.get(key)?.length ?? 1);
    });
}

export interface SqlToken {
  text: string;
  className?: "sql-string" | "sql-keyword" | "sql-number";
}

const tokenPattern =
  /"(?:[^"]|"")*"|'(?:[^']|'')*'|`(?:[^`]|``)*`|\b(?:UPDATE|DELETE|FROM|INSERT|INTO|VALUES|SET|WHERE|AND|IS|NULL|TRUE|FALSE|CAST|AS|TEXT|DEFAULT)\b|\b\d+(?:\.\d+)?\b/g;

function tokenClass(text: string): SqlToken["className"] {
  if (/^["'`]/.test(text)) return "sql-string";
  if (/^[A-Z]+$/.test(text)) return "sql-keyword";
  if (/^\d/.test(text)) return "sql-number";
  return undefined;
}

/** The statement cut into quoted texts, keywords, numbers and the runs between them. */
export function sqlTokens(sql: string): SqlToken[] {
  const tokens: SqlToken[] = [];
  let at = 0;
  for (const match of sql.matchAll(tokenPattern)) {
    const start = match.index;
    if (start > at) tokens.push({ text: sql.slice(at, start) });
    tokens.push({ text: match[0], className: tokenClass(match[0]) });
    at = start + match[0].length;
  }
  if (at < sql.length) tokens.push({ text: sql.slice(at) });
  return tokens;
}
