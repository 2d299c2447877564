// The sidebar's stored lists: pinned tables and the history of executed queries.
import { useCallback, useState } from "react";
import type { TableRecord } from "../lib/records";
import { readStored, writeStored } from "../lib/storage";

export const pinsKey = "tessary-pinned-tables";
export const historyKey = "tessary-history";
export const historyLimit = 50;

export interface HistoryEntry {
  sql: string;
  duration: number;
  connection: string;
  at: string;
}

/** The stored text of one pin: [connection id, schema, table name]. */
export function pinText(connectionId: string, schema: string, table: string): string {
  return JSON.stringify([connectionId, schema, table]);
}

export function readPins(): string[] {
  const stored = readStored(pinsKey);
  return Array.isArray(stored) ? stored.filter((item): item is string => typeof item === "string") : [];
}

function isEntry(item: unknown): item is HistoryEntry {
  if (!item || typeof item !== "object") return false;
  const entry = item as Record<string, unknown>;
  return typeof entry.sql === "string" && typeof entry.connection === "string" && typeof entry.at === "string";
}

export function readHistory(): HistoryEntry[] {
  const stored = readStored(historyKey);
  return Array.isArray(stored) ? stored.filter(isEntry).slice(0, historyLimit) : [];
}

export function togglePin(pins: readonly string[], text: string): string[] {
  return pins.includes(text) ? pins.filter((pin) => pin !== text) : [...pins, text];
}

/** Newest first, one entry per SQL text, at most 50. */
export function addHistory(history: readonly HistoryEntry[], entry: HistoryEntry): HistoryEntry[] {
  return [entry, ...history.filter((old) => old.sql !== entry.sql)].slice(0, historyLimit);
}

export function isView(table: TableRecord): boolean {
  return table.type.toLowerCase().includes("view");
}

export interface TreeSections {
  tables: TableRecord[];
  views: TableRecord[];
  /** Of the whole schema; the search does not change them. */
  tableCount: number;
  viewCount: number;
}

/** Splits the schema's tables into tables and views, filtered by the search, pins first. */
export function treeSections(
  tables: readonly TableRecord[],
  search: string,
  pins: readonly string[],
  connectionId: string,
  schema: string,
): TreeSections {
  const needle = search.toLowerCase();
  const pinned = new Set(pins);
  const isPinned = (table: TableRecord) => pinned.has(pinText(connectionId, schema, table.name));
  const arrange = (list: TableRecord[]) => {
    const shown = list.filter((table) => table.name.toLowerCase().includes(needle));
    return [...shown.filter(isPinned), ...shown.filter((table) => !isPinned(table))];
  };
  const allViews = tables.filter(isView);
  const allTables = tables.filter((table) => !isView(table));
  return { tables: arrange(allTables), views: arrange(allViews), tableCount: allTables.length, viewCount: allViews.length };
}

/** The entry's SQL as the list shows it: without a leading "--" line, cut to 85 characters. */
export function historyPreview(sql: string): string {
  const lines = sql.split("\n");
  const text = lines[0].startsWith("--") ? lines.slice(1).join("\n") : sql;
  return text.slice(0, 85);
}

export interface SidebarStore {
  pins: string[];
  history: HistoryEntry[];
  togglePin: (connectionId: string, schema: string, table: string) => void;
  addHistory: (sql: string, duration: number, connection: string) => void;
}

/** Reads both lists once when the screen starts and writes them on every change. */
export function useSidebarStore(): SidebarStore {
  const [pins, setPins] = useState(readPins);
  const [history, setHistory] = useState(readHistory);
  const toggle = useCallback((connectionId: string, schema: string, table: string) => {
    setPins((current) => {
      const next = togglePin(current, pinText(connectionId, schema, table));
      writeStored(pinsKey, next);
      return next;
    });
  }, []);
  const add = useCallback((sql: string, duration: number, connection: string) => {
    setHistory((current) => {
      const next = addHistory(current, { sql, duration, connection, at: new Date().toISOString() });
      writeStored(historyKey, next);
      return next;
    });
  }, []);
  return { pins, history, togglePin: toggle, addHistory: add };
}
