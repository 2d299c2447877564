// Table and column names for the editor's completion, loaded per tab and cached for the page.
import { useEffect, useState } from "react";
import type { Column, TableRecord } from "../lib/records";
import { callService } from "../lib/service";

/** Column names by connection id, schema and table (joined by NUL); filled by every tab, never emptied. */
export const columnCache = new Map<string, string[]>();

export const columnKey = (connectionId: string, schema: string, table: string) => `${connectionId}\0${schema}\0${table}`;

/** Column lists load through this many requests at once per tab. */
export const completionWorkers = 3;

/**
 * The completion map of a tab: every table of the schema (columns once known), starting from the
 * seed. Failures are silent; loading stops when the inputs change or the tab goes away.
 */
export function useCompletion(
  connectionId: string,
  schema: string,
  seed: Record<string, string[]>,
  enabled: boolean,
): Record<string, string[]> {
  const [completion, setCompletion] = useState(seed);
  useEffect(() => {
    if (!enabled) return;
    let stopped = false;
    void (async () => {
      let tables: TableRecord[];
      try {
        tables = (await callService<TableRecord[]>("tables", { id: connectionId, schema })) ?? [];
      } catch {
        return;
      }
      if (stopped) return;
      setCompletion((map) => {
        const next = { ...map };
        for (const { name } of tables) {
          const cached = columnCache.get(columnKey(connectionId, schema, name));
          if (cached) next[name] = cached;
          else if (!Object.hasOwn(next, name)) next[name] = [];
        }
        return next;
      });
      const queue = tables.map((table) => table.name).filter((name) => !columnCache.has(columnKey(connectionId, schema, name)));
      const worker = async () => {
        for (let name = queue.shift(); name !== undefined && !stopped; name = queue.shift()) {
          try {
            const columns = (await callService<Column[]>("columns", { id: connectionId, schema, table: name })) ?? [];
            const names = columns.map((column) => column.name);
            columnCache.set(columnKey(connectionId, schema, name), names);
            if (!stopped) setCompletion((map) => ({ ...map, [name]: names }));
          } catch {
            // A table whose columns cannot be read just completes without them.
          }
        }
      };
      await Promise.all(Array.from({ length: completionWorkers }, worker));
    })();
    return () => {
      stopped = true;
    };
  }, [connectionId, schema, enabled]);
  return completion;
}
