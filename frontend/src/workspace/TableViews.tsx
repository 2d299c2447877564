import { stageStructure } from "../browser/edits";
import type { StagedChange, StagedChangeStore } from "../browser/stagedChanges";
import type { TableViewMode } from "../browser/TableBrowser";
import type { Connection } from "../lib/connection";
import type { Column, TableRecord } from "../lib/records";
import { IndexesView } from "../review/IndexesView";
import { StructureView } from "../review/StructureView";
import { isView } from "../sidebar/sidebarStore";
import { EmptyText } from "../ui";

export interface TableViewsProps {
  mode: TableViewMode;
  connection: Connection;
  schema: string;
  table: TableRecord | undefined;
  columns: Column[];
  /** The staged changes of the connection. */
  changes: readonly StagedChange[];
  /** The connection may change data and no commit runs. */
  editable: boolean;
  refresh: number;
  store: StagedChangeStore;
  /** Read when a structure change is staged: the connection may still change data. */
  canStage: () => boolean;
}

/** The structure or index view of the current table, in the table area. */
export function TableViews({ mode, connection, schema, table, columns, changes, editable, refresh, store, canStage }: TableViewsProps) {
  if (mode === "data") return null;
  const tableChanges = table ? changes.filter((change) => change.schema === schema && change.table === table.name) : [];
  // The views change the table itself: never a view's.
  const viewEditable = editable && table !== undefined && !isView(table);
  if (mode === "structure") {
    if (!table) return <EmptyText>Select a table to view its structure.</EmptyText>;
    return (
      <StructureView
        connection={connection}
        table={table.name}
        columns={columns}
        changes={tableChanges}
        editable={viewEditable}
        onStage={(kind, column, text) => {
          if (!canStage()) return;
          store.set((list) => stageStructure(list, { connectionId: connection.id, schema, table: table.name }, kind, column, text));
        }}
      />
    );
  }
  return (
    <IndexesView
      connection={connection}
      schema={schema}
      table={table?.name ?? ""}
      columns={table ? columns : []}
      changes={tableChanges}
      editable={viewEditable}
      refresh={refresh}
      onStage={(change) => store.set((list) => [...list, change])}
      onDiscard={(key) => store.set((list) => list.filter((change) => change.key !== key))}
    />
  );
}
