import { useEffect, useRef, useState, type DependencyList, type Dispatch, type SetStateAction } from "react";
import type { Connection } from "../lib/connection";
import { errorText } from "../lib/helpers";
import type { Column, TableRecord } from "../lib/records";
import { callService } from "../lib/service";

export function pickSchema(schemas: string[], connection: Connection): string {
  if (schemas.includes("public")) return "public";
  if (connection.database && schemas.includes(connection.database)) return connection.database;
  return schemas[0] ?? "";
}

interface Load<T> {
  /** Runs first whenever the inputs change, whether or not there is anything to load. */
  reset?: () => void;
  /** The call, or nothing when the inputs name nothing to list. */
  call: () => Promise<T[] | null | undefined> | undefined;
  loaded: (list: T[]) => void;
  failed: (message: string) => void;
}

/** One catalog list loaded whenever its inputs change; an answer that arrives after they changed is dropped. */
function useCatalogList<T>(load: Load<T>, deps: DependencyList): void {
  const latest = useRef(load);
  latest.current = load;
  useEffect(() => {
    const { reset, call } = latest.current;
    reset?.();
    const pending = call();
    if (!pending) return;
    let live = true;
    pending.then(
      (list) => {
        if (live) latest.current.loaded(list ?? []);
      },
      (err: unknown) => {
        if (live) latest.current.failed(errorText(err));
      },
    );
    return () => {
      live = false;
    };
    // The caller names the inputs; the handlers are read fresh through the ref.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, deps);
}

export interface CatalogOptions {
  /** Grows whenever another connection is taken, so the loads of the previous one are dropped. */
  generation: number;
  /** Grows to list the schemas again. */
  schemaReload: number;
  /** Grows to load the current table's columns again. */
  refresh: number;
  onError: (message: string) => void;
  /** The table list of a schema arrived; first is the table shown first ("customers" when there is one). */
  onTablesListed: (first: TableRecord | undefined) => void;
}

export interface Catalog {
  schemas: string[];
  schema: string;
  setSchema: Dispatch<SetStateAction<string>>;
  tables: TableRecord[];
  setTables: Dispatch<SetStateAction<TableRecord[]>>;
  table: string;
  setTable: Dispatch<SetStateAction<string>>;
  columns: Column[];
  columnsLoaded: boolean;
  /** Forgets everything listed, as when another connection is taken. */
  clear: () => void;
}

/** The schemas of the connection, the tables of the chosen schema and the columns of the chosen table. */
export function useCatalog(connection: Connection | undefined, options: CatalogOptions): Catalog {
  const [schemas, setSchemas] = useState<string[]>([]);
  const [schema, setSchema] = useState("");
  const [tables, setTables] = useState<TableRecord[]>([]);
  const [table, setTable] = useState("");
  const [columns, setColumns] = useState<Column[]>([]);
  const [columnsLoaded, setColumnsLoaded] = useState(false);
  const id = connection?.id ?? "";
  const { generation, schemaReload, refresh, onError, onTablesListed } = options;

  // The record may be replaced by an equal one with the same id; only a new connection reloads.
  useCatalogList<string>(
    {
      call: () => {
        if (!connection) return undefined;
        onError("");
        return callService<string[]>("schemas", { id: connection.id });
      },
      loaded: (names) => {
        setSchemas(names);
        setSchema(connection ? pickSchema(names, connection) : "");
      },
      failed: (message) => {
        setSchemas([]);
        setSchema("");
        onError(message);
      },
    },
    [id, generation, schemaReload],
  );

  useCatalogList<TableRecord>(
    {
      reset: () => {
        setTables([]);
        setTable("");
      },
      call: () => (id && schema ? callService<TableRecord[]>("tables", { id, schema }) : undefined),
      loaded: (names) => {
        setTables(names);
        const first = names.find((entry) => entry.name === "customers") ?? names[0];
        setTable(first?.name ?? "");
        onTablesListed(first);
      },
      failed: onError,
    },
    [id, generation, schema],
  );

  useCatalogList<Column>(
    {
      reset: () => {
        setColumnsLoaded(false);
        setColumns([]);
      },
      call: () => (id && schema && table ? callService<Column[]>("columns", { id, schema, table }) : undefined),
      loaded: (list) => {
        setColumns(list);
        setColumnsLoaded(true);
      },
      failed: onError,
    },
    [id, generation, schema, table, refresh],
  );

  const clear = () => {
    setSchemas([]);
    setSchema("");
    setTables([]);
    setTable("");
    setColumns([]);
  };

  return { schemas, schema, setSchema, tables, setTables, table, setTable, columns, columnsLoaded, clear };
}
