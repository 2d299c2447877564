import "./tables.css";
import { KeyRound } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { ExportDialog } from "../export/ExportDialog";
import type { Connection } from "../lib/connection";
import { errorText } from "../lib/helpers";
import type { TableRecord } from "../lib/records";
import type { OpenQueryOptions } from "../query/records";
import { callService } from "../lib/service";
import { Upload } from "lucide-react";
import { cn, DialogActions, DialogButton, DialogFrame, ErrorBox, TextInput } from "../ui";
import { immediateAction, importLimitBytes, importSql, importTooLarge, newObjectSql, targetOf, type ImportKind, type TableInfo } from "./tableTools";

export interface TableTool {
  action: string;
  table: string;
  isView: boolean;
}

export interface TableToolsDialogProps {
  tool: TableTool;
  connection: Connection;
  schema: string;
  tables: TableRecord[];
  onClose: () => void;
  onOpenQuery: (sql: string, execute: boolean, options?: OpenQueryOptions) => void;
  onCopy: (text: string) => void;
}

const titles: Record<string, string> = {
  overview: "Item overview",
  diagram: "Table relationships",
  clone: "Clone table",
  newTable: "New table",
  newView: "New view",
  importCSV: "Import CSV",
  importJSON: "Import JSON",
  importSQL: "Import SQL dump",
  creation: "Copy creation script",
};

const accepted: Record<ImportKind, string> = { importCSV: ".csv", importJSON: ".json", importSQL: ".sql" };
const isImport = (action: string): action is ImportKind => Object.hasOwn(accepted, action);

/** Overview, relationships, clone, new table or view, scripts and imports of one table. */
export function TableToolsDialog({ tool, connection, schema, tables, onClose, onOpenQuery, onCopy }: TableToolsDialogProps) {
  const { action, table, isView } = tool;
  const engine = connection.driver;
  const target = targetOf(engine, schema, table);
  const immediate = immediateAction(action, engine, target, isView);
  const [info, setInfo] = useState<TableInfo>();
  const [settled, setSettled] = useState(false);
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);
  const [name, setName] = useState(action === "clone" ? `${table}_copy` : "");
  // The file last chosen for an import, kept in sight when it fails.
  const [fileName, setFileName] = useState("");
  // One-shot actions run once, also when the first effects run twice.
  const done = useRef(false);
  const latest = useRef({ onClose, onOpenQuery, onCopy });
  latest.current = { onClose, onOpenQuery, onCopy };

  useEffect(() => {
    if (done.current) return;
    if (immediate) {
      done.current = true;
      if (immediate.kind === "query") latest.current.onOpenQuery(immediate.sql, true);
      else latest.current.onCopy(immediate.text);
      latest.current.onClose();
      return;
    }
    let live = true;
    callService<TableInfo>("tableInfo", { id: connection.id, schema, table, page: 0, pageSize: 100 }).then(
      (answer) => {
        if (!live) return;
        const loaded = { columns: answer?.columns ?? [], creation: answer?.creation ?? "", references: answer?.references ?? [] };
        setInfo(loaded);
        setSettled(true);
        if (action === "creation") {
          done.current = true;
          latest.current.onCopy(loaded.creation);
          latest.current.onClose();
        }
      },
      (err: unknown) => {
        if (!live) return;
        setError(errorText(err));
        setSettled(true);
      },
    );
    return () => {
      live = false;
    };
    // The tool is made per action and table; its inputs do not change while it is open.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  if (immediate) return null;

  if (action === "exportTables" || action === "exportColumns") {
    if (!settled) return null;
    return (
      <ExportDialog
        open
        onOpenChange={(open) => !open && onClose()}
        request={{ id: connection.id, schema, table, page: 0, pageSize: 100 }}
        name={table}
        columns={info?.columns}
        driver={engine}
        isView={isView}
        tables={action === "exportTables" ? tables : undefined}
      />
    );
  }

  // Scripts of several statements run as a whole, as reviewed.
  function openSql(sql: string) {
    onOpenQuery(sql, true, { runWhole: true });
    onClose();
  }

  async function importFile(file: File) {
    if (!isImport(action) || !info) return;
    setError("");
    if (file.size > importLimitBytes) {
      setError(importTooLarge);
      return;
    }
    setBusy(true);
    try {
      const text = await file.text();
      const sql = importSql(action, text, engine, target, info.columns);
      setBusy(false);
      openSql(sql);
    } catch (err) {
      setError(errorText(err));
      setBusy(false);
    }
  }

  const primaryCount = info?.columns.filter((column) => column.primary).length ?? 0;
  let body = null;
  if (action === "overview" && info) {
    body = (
      <>
        <p className="table-tools-summary">
          {info.columns.length} columns · {primaryCount} primary key columns · {info.references.length} foreign key columns
        </p>
        <pre className="table-tools-creation">{info.creation}</pre>
      </>
    );
  } else if (action === "diagram" && info) {
    body = (
      <div className="relationships scroll-region" tabIndex={0} role="region" aria-label="Relationships">
        <div className="relationship-box">
          <div className="relationship-heading">{table}</div>
          {info.columns.map((column) => (
            <div className="relationship-line" key={column.name}>
              <span className="relationship-name">
                {column.primary ? <KeyRound size={11} aria-label="Primary key" /> : null}
                {column.name}
              </span>
              <span className="relationship-type">{column.type}</span>
            </div>
          ))}
        </div>
        <div className="relationship-references">
          {info.references.length === 0 ? (
            <p className="relationship-none">No foreign keys are declared for this table.</p>
          ) : (
            info.references.map((reference, index) => (
              <div className="relationship-reference" key={`${reference.column}-${index}`}>
                <span className="relationship-arrow">{reference.column} →</span>
                <div className="relationship-box">
                  <div className="relationship-heading">
                    {reference.schema}.{reference.table}
                  </div>
                  <div className="relationship-line">
                    <span>{reference.target}</span>
                  </div>
                </div>
              </div>
            ))
          )}
        </div>
      </div>
    );
  } else if (action === "clone" || action === "newTable" || action === "newView") {
    // A copy writes its column list, so it waits for the columns.
    const needsColumns = action === "clone" && (engine === "postgres" || engine === "mysql");
    body = (
      <form
        className="table-tools-form"
        onSubmit={(event) => {
          event.preventDefault();
          if (!name.trim() || (needsColumns && !info)) return;
          openSql(newObjectSql(action, engine, schema, table, name, info?.columns ?? []));
        }}
      >
        <label className="table-tools-field">
          <span>Name</span>
          <TextInput aria-label="New object name" autoFocus value={name} onChange={(event) => setName(event.target.value)} />
        </label>
        <p className="table-tools-hint">
          {action === "clone" && engine === "sqlite"
            ? "Copies rows and columns. SQLite CREATE TABLE AS does not copy constraints or indexes. "
            : ""}
          Review the generated SQL before running it.
        </p>
        <DialogButton type="submit" disabled={!name.trim() || (needsColumns && !info)}>
          Open SQL for review
        </DialogButton>
      </form>
    );
  } else if (isImport(action)) {
    body = (
      <div className="table-tools-form">
        <p className="table-tools-hint">
          Choose a file to prepare SQL in a new tab for review. CSV files need a header row; JSON files need an array of row objects.
        </p>
        <div className="import-file">
          <label className={cn("import-file-button", (!info || busy) && "disabled")}>
            <input
              type="file"
              className="sr-only"
              aria-label="Import file"
              accept={accepted[action]}
              disabled={!info || busy}
              onChange={(event) => {
                const file = event.target.files?.[0];
                // Emptied so that the same file can be chosen again after a fix; its name stays shown.
                event.target.value = "";
                if (!file) return;
                setFileName(file.name);
                void importFile(file);
              }}
            />
            <Upload size={14} aria-hidden />
            {fileName ? "Choose another file…" : "Choose file…"}
          </label>
          <span className="import-file-name" title={fileName || undefined}>
            {fileName || "No file chosen"}
          </span>
        </div>
      </div>
    );
  }

  return (
    <DialogFrame
      open
      onOpenChange={(open) => {
        if (!open && !busy) onClose();
      }}
      title={titles[action] ?? "Table action"}
      description={`${schema}.${table}`}
      className="table-tools-dialog"
    >
      <div className="table-tools-body">
        {body}
        <ErrorBox>{error}</ErrorBox>
      </div>
      <DialogActions>
        <span className="spacer" />
        <DialogButton variant="outline" disabled={busy} onClick={onClose}>
          Close
        </DialogButton>
      </DialogActions>
    </DialogFrame>
  );
}
