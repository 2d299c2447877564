import { ChevronDown, ChevronRight, Clock3, Database, FileCodeCorner, Layers, PanelLeftClose, Search, X } from "lucide-react";
import { useState } from "react";
import type { StagedChange } from "../browser/stagedChanges";
import type { Connection } from "../lib/connection";
import { sampleId } from "../lib/connection";
import { engineLabel } from "../lib/helpers";
import type { TableRecord } from "../lib/records";
import type { RoutineGuardRef } from "../tools/RoutineEditor";
import { RoutineList } from "../tools/RoutineList";
import { Button, cn, EmptyText } from "../ui";
import { historyPreview, pinText, treeSections, type HistoryEntry } from "./sidebarStore";
import { TableTreeRow } from "./TableTreeRow";

export interface SidebarProps {
  connection: Connection;
  schemas: string[];
  schema: string;
  tables: TableRecord[];
  /** The current table ("" for none) and the view kind. */
  table: string;
  viewKind: "table" | "query";
  /** Staged changes of this connection, for the dirty marks. */
  changes: StagedChange[];
  refresh: number;
  editable: boolean;
  pins: string[];
  history: HistoryEntry[];
  onOpenTable: (name: string, pin: boolean) => void;
  onNewQuery: (sql: string) => void;
  /** For the table menu: a command in a new query tab, and a copy with the workspace's toast. */
  onOpenQuery: (sql: string, execute: boolean) => void;
  onCopy: (text: string) => void;
  onSchemaChange: (schema: string) => void;
  onManageConnections: () => void;
  onTableAction: (action: string, table: TableRecord) => void;
  /** A row's context menu opened: a pending hiding of the sidebar is cancelled. */
  onMenuOpen: () => void;
  onClose: () => void;
  onRoutineDirtyChange: (dirty: boolean) => void;
  /** Filled by the routine editor so that the screen can ask it before closing it. */
  routineGuard?: RoutineGuardRef;
}

function logo(driver: string) {
  return (
    <img
      className="engine-logo"
      src={`database-logos/${driver}.svg`}
      alt={engineLabel(driver)}
      draggable={false}
      onError={(event) => {
        event.currentTarget.hidden = true;
      }}
    />
  );
}

function time(at: string): string {
  const date = new Date(at);
  if (Number.isNaN(date.getTime())) return "";
  return date.toLocaleTimeString([], { hour: "2-digit", minute: "2-digit" });
}

/** The left column: connection switch, schema and table tree, routines, query history. */
export function Sidebar(props: SidebarProps) {
  const { connection, schema, tables, pins } = props;
  const [tab, setTab] = useState<"tables" | "history">("tables");
  const [search, setSearch] = useState("");
  const [collapsed, setCollapsed] = useState({ tables: false, views: false });
  // Expanded rows by [connection id, schema, table], so a switch back finds them as they were.
  const [expanded, setExpanded] = useState<Set<string>>(() => new Set());
  const sections = treeSections(tables, search, pins, connection.id, schema);
  const dirty = new Set(props.changes.filter((change) => change.schema === schema).map((change) => change.table));
  const subtitle =
    connection.id === sampleId ? "SQLite · Sample database" : `${engineLabel(connection.driver)} · ${connection.database ?? ""}`;

  function rows(list: TableRecord[]) {
    return list.map((table) => {
      const key = pinText(connection.id, schema, table.name);
      return (
        <TableTreeRow
          key={key}
          connection={connection}
          schema={schema}
          table={table}
          current={props.viewKind === "table" && props.table === table.name}
          dirty={dirty.has(table.name)}
          pinned={pins.includes(key)}
          expanded={expanded.has(key)}
          onExpandedChange={(open) =>
            setExpanded((current) => {
              const next = new Set(current);
              if (open) next.add(key);
              else next.delete(key);
              return next;
            })
          }
          refresh={props.refresh}
          onOpen={props.onOpenTable}
          onAction={props.onTableAction}
          onOpenQuery={props.onOpenQuery}
          onCopy={props.onCopy}
          onMenuOpen={props.onMenuOpen}
        />
      );
    });
  }

  function section(kind: "tables" | "views", title: string, list: TableRecord[], count: number) {
    const open = !collapsed[kind];
    return (
      <div className="tree-section">
        <button
          type="button"
          className="tree-heading"
          aria-label={title}
          aria-expanded={open}
          onClick={() => setCollapsed((current) => ({ ...current, [kind]: !current[kind] }))}
        >
          {open ? <ChevronDown size={12} aria-hidden /> : <ChevronRight size={12} aria-hidden />}
          <span>{title}</span>
          <span className="tree-count">{count}</span>
        </button>
        {open ? <ul className="tree-list">{rows(list)}</ul> : null}
      </div>
    );
  }

  const nothing = sections.tables.length === 0 && sections.views.length === 0;
  return (
    <>
      <Button variant="ghost" size="icon" className="sidebar-close" aria-label="Close sidebar" onClick={props.onClose}>
        <PanelLeftClose />
      </Button>
      <button type="button" className="connection-switch" onClick={props.onManageConnections}>
        {logo(connection.driver)}
        <span className="connection-switch-text">
          <strong>{connection.name || "Choose a connection"}</strong>
          <span>{subtitle}</span>
        </span>
        <ChevronDown size={14} aria-hidden />
      </button>
      <div className="sidebar-tabs" role="tablist">
        <button type="button" role="tab" aria-selected={tab === "tables"} className={cn(tab === "tables" && "active")} onClick={() => setTab("tables")}>
          <Database size={12} aria-hidden /> Database
        </button>
        <button type="button" role="tab" aria-selected={tab === "history"} className={cn(tab === "history" && "active")} onClick={() => setTab("history")}>
          <Clock3 size={12} aria-hidden /> History
        </button>
      </div>
      {tab === "tables" ? (
        <div className="sidebar-body">
          <label className="table-search">
            <Search size={12} aria-hidden />
            <input aria-label="Search tables" placeholder="Search tables…" value={search} onChange={(event) => setSearch(event.target.value)} />
            {search ? (
              <button type="button" aria-label="Clear table search" onClick={() => setSearch("")}>
                <X size={12} aria-hidden />
              </button>
            ) : (
              <span className="table-search-hint">⌘ F</span>
            )}
          </label>
          <div className="schema-choice">
            <Layers size={12} aria-hidden />
            <span className="schema-caption">SCHEMA</span>
            <select aria-label="Schema" value={schema} onChange={(event) => props.onSchemaChange(event.target.value)}>
              {props.schemas.map((name) => (
                <option key={name} value={name}>
                  {name}
                </option>
              ))}
            </select>
          </div>
          <div className="tree">
            {section("tables", "Tables", sections.tables, sections.tableCount)}
            {section("views", "Views", sections.views, sections.viewCount)}
            <RoutineList
              connection={connection}
              schema={schema}
              editable={props.editable}
              search={search}
              refresh={props.refresh}
              onOpenQuery={props.onOpenQuery}
              onDirtyChange={props.onRoutineDirtyChange}
              guard={props.routineGuard}
            />
            {nothing ? <EmptyText>{search ? "No matching tables." : "No tables in this schema."}</EmptyText> : null}
          </div>
        </div>
      ) : (
        <div className="sidebar-body history">
          <h3 className="history-heading">
            Recent queries <span className="tree-count">{props.history.length}</span>
          </h3>
          {props.history.length === 0 ? (
            <EmptyText>Your executed queries will appear here.</EmptyText>
          ) : (
            <ul className="history-list">
              {props.history.map((entry) => (
                <li key={entry.sql}>
                  <button type="button" className="history-entry" onClick={() => props.onNewQuery(entry.sql)}>
                    <FileCodeCorner size={12} aria-hidden />
                    <span className="history-sql">{historyPreview(entry.sql)}</span>
                    <span className="history-note">
                      {entry.connection} · {time(entry.at)}
                    </span>
                  </button>
                </li>
              ))}
            </ul>
          )}
        </div>
      )}
    </>
  );
}
