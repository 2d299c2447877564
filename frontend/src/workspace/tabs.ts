// Table tabs (pinned names and one preview) and the making of query tabs.
import type { Connection } from "../lib/connection";
import { engineLabel, isSqlEngine, quoteIdentifier, randomUuid } from "../lib/helpers";
import type { TableRecord } from "../lib/records";
import type { QueryTabRecord, TabDescriptor } from "../query/records";

export interface TableTabs {
  pinned: string[];
  /** A table that is open but not pinned; "" for none. */
  preview: string;
}

export const noTableTabs: TableTabs = { pinned: [], preview: "" };

/** Opening a table: a pin appends it, otherwise an unpinned table becomes the preview. */
export function openTableTab(tabs: TableTabs, name: string, pin: boolean): TableTabs {
  if (pin) {
    const pinned = tabs.pinned.includes(name) ? tabs.pinned : [...tabs.pinned, name];
    return { pinned, preview: tabs.preview === name ? "" : tabs.preview };
  }
  if (tabs.pinned.includes(name)) return tabs;
  return { pinned: tabs.pinned, preview: name };
}

/** What the workspace shows after a table tab closed. */
export type AfterClose = { kind: "stay" } | { kind: "table"; name: string } | { kind: "newQuery" };

export function closeTableTab(tabs: TableTabs, name: string, current: string): { tabs: TableTabs; then: AfterClose } {
  const next: TableTabs = {
    pinned: tabs.pinned.filter((pinned) => pinned !== name),
    preview: tabs.preview === name ? "" : tabs.preview,
  };
  if (name !== current) return { tabs: next, then: { kind: "stay" } };
  const last = next.pinned.at(-1);
  if (last !== undefined) return { tabs: next, then: { kind: "table", name: last } };
  if (next.preview && next.preview !== name) return { tabs: next, then: { kind: "table", name: next.preview } };
  return { tabs: next, then: { kind: "newQuery" } };
}

/** The table tabs in order: pinned ones, then the preview when it is not pinned. */
export function tableTabNames(tabs: TableTabs): { name: string; preview: boolean }[] {
  const names = tabs.pinned.map((name) => ({ name, preview: false }));
  if (tabs.preview && !tabs.pinned.includes(tabs.preview)) names.push({ name: tabs.preview, preview: true });
  return names;
}

/** After a query tab closed: the tab to activate, or "" to return to the table view. */
export function afterQueryTabClose(tabs: QueryTabRecord[], closed: string, active: string): { tabs: QueryTabRecord[]; active: string } {
  const rest = tabs.filter((tab) => tab.id !== closed);
  if (closed !== active) return { tabs: rest, active };
  return { tabs: rest, active: rest.at(-1)?.id ?? "" };
}

export function starterText(engine: string, schema: string, table: string): string {
  if (engine === "mongodb") return JSON.stringify({ find: table || "collection", filter: {} }, null, 2);
  if (engine === "redis") return "SCAN 0 COUNT 100";
  const target = `${quoteIdentifier(schema, engine)}.${quoteIdentifier(table || "customers", engine)}`;
  return ["-- Explore your data", "SELECT *", `FROM ${target};`].join("\n");
}

export interface QueryTabSeed {
  connection: Connection;
  schema: string;
  tables: readonly TableRecord[];
  /** The current table ("" for none) and its column names. */
  table: string;
  columns: readonly string[];
  /** The tab's number: the grown query-tab counter. */
  number: number;
  sql?: string;
  execute?: boolean;
  runWhole?: boolean;
}

export function makeQueryTab(seed: QueryTabSeed): QueryTabRecord {
  const engine = seed.connection.driver;
  const completion: Record<string, string[]> = {};
  for (const table of seed.tables) completion[table.name] = table.name === seed.table ? [...seed.columns] : [];
  return {
    id: randomUuid(),
    label: `${isSqlEngine(engine) ? "SQL" : engineLabel(engine)} ${seed.number}`,
    connection: seed.connection,
    schema: seed.schema,
    completion,
    sql: seed.sql ?? starterText(engine, seed.schema, seed.table),
    execute: seed.execute ?? false,
    ...(seed.runWhole ? { runWhole: true } : {}),
  };
}

export interface TabSources {
  tableTabs: TableTabs;
  queryTabs: readonly QueryTabRecord[];
  viewKind: "table" | "query";
  /** The current table and the active query tab's id. */
  table: string;
  activeQuery: string;
  /** Whether the table has staged changes. */
  dirty: (table: string) => boolean;
  openTable: (name: string, pin: boolean) => void;
  closeTable: (name: string) => void;
  selectQuery: (id: string) => void;
  closeQuery: (id: string) => void;
}

/** The tab bar's tabs: the table tabs, then the query tabs in creation order. */
export function tabDescriptors(s: TabSources): TabDescriptor[] {
  return [
    ...tableTabNames(s.tableTabs).map(({ name, preview }) => ({
      id: `table:${name}`,
      label: name,
      kind: "table" as const,
      preview,
      active: s.viewKind === "table" && s.table === name,
      dirty: s.dirty(name),
      onSelect: () => s.openTable(name, false),
      onPin: () => s.openTable(name, true),
      onClose: () => s.closeTable(name),
    })),
    ...s.queryTabs.map((tab) => ({
      id: tab.id,
      label: tab.label,
      kind: "query" as const,
      preview: false,
      active: s.viewKind === "query" && s.activeQuery === tab.id,
      dirty: false,
      onSelect: () => s.selectQuery(tab.id),
      onClose: () => s.closeQuery(tab.id),
    })),
  ];
}
