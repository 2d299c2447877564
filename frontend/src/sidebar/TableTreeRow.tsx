import { ChevronDown, ChevronRight, Eye, KeyRound, Table2 } from "lucide-react";
import { useEffect, useState } from "react";
import type { Connection } from "../lib/connection";
import { errorText } from "../lib/helpers";
import type { Column, TableRecord } from "../lib/records";
import { callService } from "../lib/service";
import { TableContextMenu } from "../tables/TableContextMenu";
import { cn, LineError } from "../ui";
import { isView } from "./sidebarStore";

export interface TableTreeRowProps {
  connection: Connection;
  schema: string;
  table: TableRecord;
  current: boolean;
  dirty: boolean;
  pinned: boolean;
  expanded: boolean;
  onExpandedChange: (expanded: boolean) => void;
  refresh: number;
  onOpen: (name: string, pin: boolean) => void;
  onAction: (action: string, table: TableRecord) => void;
  onOpenQuery: (sql: string, execute: boolean) => void;
  onCopy: (text: string) => void;
  onMenuOpen: () => void;
}

/** One table or view of the tree, with its column list on disclosure. */
export function TableTreeRow(props: TableTreeRowProps) {
  const { connection, schema, table, expanded, refresh } = props;
  const [columns, setColumns] = useState<Column[]>([]);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState("");
  const listId = `columns-${connection.id}-${schema}-${table.name}`;

  useEffect(() => {
    if (!expanded) return;
    let live = true;
    setError("");
    setLoading(true);
    callService<Column[]>("columns", { id: connection.id, schema, table: table.name }).then(
      (answer) => {
        if (!live) return;
        setColumns(answer ?? []);
        setLoading(false);
      },
      (err: unknown) => {
        if (!live) return;
        setColumns([]);
        setError(errorText(err));
        setLoading(false);
      },
    );
    return () => {
      live = false;
    };
  }, [expanded, connection.id, schema, table.name, refresh]);

  const name = table.name;
  const view = isView(table);
  return (
    <li className="tree-row">
      <div className="tree-line">
        <button
          type="button"
          className="tree-disclosure"
          aria-label={`${expanded ? "Collapse" : "Expand"} ${name}`}
          aria-expanded={expanded}
          aria-controls={listId}
          onClick={() => props.onExpandedChange(!expanded)}
          onKeyDown={(event) => {
            if (event.key === "ArrowRight" && !expanded) props.onExpandedChange(true);
            else if (event.key === "ArrowLeft" && expanded) props.onExpandedChange(false);
            else return;
            event.preventDefault();
          }}
        >
          {expanded ? <ChevronDown size={13} aria-hidden /> : <ChevronRight size={13} aria-hidden />}
        </button>
        <TableContextMenu
          table={table}
          pinned={props.pinned}
          engine={connection.driver}
          onAction={props.onAction}
          onOpenQuery={props.onOpenQuery}
          onCopy={props.onCopy}
          onOpenChange={(open) => open && props.onMenuOpen()}
        >
          <button
            type="button"
            className={cn("tree-item", props.current && "current", props.dirty && "dirty")}
            aria-current={props.current || undefined}
            onClick={(event) => {
              // The second click of a double click pins instead.
              if (event.detail < 2) props.onOpen(name, false);
            }}
            onDoubleClick={() => props.onOpen(name, true)}
          >
            {view ? <Eye size={13} aria-hidden /> : <Table2 size={13} aria-hidden />}
            <span className="tree-name">{name}</span>
            {props.current ? <span className="tree-active-dot" aria-hidden /> : null}
          </button>
        </TableContextMenu>
      </div>
      {expanded ? (
        <div className="tree-columns" id={listId} role="group" aria-label={`${name} columns`}>
          {loading ? (
            <div role="status">Loading columns…</div>
          ) : error ? (
            <LineError message={error} />
          ) : columns.length === 0 ? (
            <div>No columns available</div>
          ) : (
            columns.map((column) => (
              <div
                key={column.name}
                className="tree-column"
                title={`${column.name}: ${column.type}${column.primary ? " · Primary key" : ""}`}
              >
                {column.primary ? <KeyRound size={11} aria-label="Primary key" /> : <span className="tree-column-dot" aria-hidden />}
                <span className="tree-column-name">{column.name}</span>
                <span className="tree-column-type">{column.type}</span>
              </div>
            ))
          )}
        </div>
      ) : null}
    </li>
  );
}
