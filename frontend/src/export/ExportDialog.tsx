import "./export.css";
import * as Dialog from "@radix-ui/react-dialog";
import { ChevronDown, ChevronRight, Eye, Table2 } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { errorText, isSqlEngine } from "../lib/helpers";
import type { Column, QueryResult, TableRecord } from "../lib/records";
import { callService } from "../lib/service";
import { cn, DialogButton } from "../ui";
import { pollExportJob, type ExportFormat } from "./pollExportJob";

/** What an export starts from; the table browser, a query tab or the table tools give it. */
export interface ExportTarget {
  /** The request that produced the data: a browse request or a query with `sql`. */
  request: Record<string, unknown>;
  /** The default file name: the table's name or "query-results". */
  name: string;
  result?: QueryResult;
  columns?: Column[];
  driver: string;
  /** The schema's tables, for a multi-table export. */
  tables?: TableRecord[];
  isView?: boolean;
}

export interface ExportDialogProps extends ExportTarget {
  open: boolean;
  onOpenChange: (open: boolean) => void;
}

/** Column lists load with at most this many calls at once. */
export const columnWorkers = 3;

const formatHints: Record<string, string> = {
  xlsx: "Excel workbook with column headers. Large exports continue on additional worksheets.",
  csv: "Comma-separated values with column headers.",
  json: "JSON array of row objects.",
};

/** A table or, drawn as in the sidebar's tree, a view. */
function ObjectIcon({ view }: { view: boolean }) {
  return view ? <Eye size={13} aria-label="View" role="img" /> : <Table2 size={13} aria-label="Table" role="img" />;
}

const formatLabel = (format: ExportFormat) => (format === "xlsx" ? "EXCEL" : format.toUpperCase());

/** Exports a result, a table or several tables of a schema, one file each. */
export function ExportDialog({ open, onOpenChange, request, name, result, columns, driver, tables, isView = false }: ExportDialogProps) {
  const multi = tables !== undefined;
  const requestTable = typeof request.table === "string" ? request.table : "";
  const requestSql = typeof request.sql === "string" ? request.sql : "";
  const schema = typeof request.schema === "string" ? request.schema : "";
  const first = requestTable || "query";

  const [format, setFormat] = useState<ExportFormat>("csv");
  const [rowsMode, setRowsMode] = useState<"page" | "all">(result ? "page" : "all");
  const [gzip, setGzip] = useState(false);
  const [structure, setStructure] = useState(true);
  const [drop, setDrop] = useState(false);
  const [data, setData] = useState(!isView);
  const [running, setRunning] = useState(false);
  const [progress, setProgress] = useState("");
  const [error, setError] = useState("");
  const [selected, setSelected] = useState<string[]>([first]);
  const [active, setActive] = useState(first);
  const [columnsBy, setColumnsBy] = useState<Record<string, Column[]>>(() => ({
    [first]: columns?.length ? columns : (result?.columns ?? []),
  }));
  const [excluded, setExcluded] = useState<Record<string, string[]>>({});
  const [fileName, setFileName] = useState(name);
  const [listExpanded, setListExpanded] = useState(!multi);
  const [schemaExpanded, setSchemaExpanded] = useState(true);
  const cancelRequested = useRef(false);

  const sqlOffered = isSqlEngine(driver) && requestTable !== "" && requestSql === "";
  const viewOf = (entry: string) => (multi ? tables.some((t) => t.name === entry && /view/i.test(t.type)) : isView);
  const sqlMode = format === "sql" && sqlOffered;
  const allViews = selected.length > 0 && selected.every(viewOf);
  const rowsIncluded = !(sqlMode && (!data || allViews));
  const several = multi && selected.length > 1;

  // Columns given later (the table tools load them) fill a list that is still empty.
  useEffect(() => {
    if (!columns?.length) return;
    setColumnsBy((current) => (current[first]?.length ? current : { ...current, [first]: columns }));
  }, [columns, first]);

  // Column lists of the selected and active tables, by at most three calls at once.
  const loading = useRef(new Set<string>());
  const tried = useRef(new Set<string>());
  const wanted = requestTable ? [active, ...selected].filter((entry, index, list) => list.indexOf(entry) === index) : [];
  const latest = useRef({ open, selected, active });
  latest.current = { open, selected, active };
  useEffect(() => {
    if (!open || !requestTable) return;
    for (const entry of wanted) {
      if (loading.current.size >= columnWorkers) break;
      if (columnsBy[entry]?.length || loading.current.has(entry) || tried.current.has(entry)) continue;
      loading.current.add(entry);
      tried.current.add(entry);
      callService<Column[]>("columns", { id: request.id, schema, table: entry }).then(
        (answer) => {
          loading.current.delete(entry);
          const now = latest.current;
          if (!now.open || (!now.selected.includes(entry) && now.active !== entry)) {
            tried.current.delete(entry);
            setColumnsBy((current) => ({ ...current }));
            return;
          }
          setColumnsBy((current) => ({ ...current, [entry]: answer ?? [] }));
        },
        (err: unknown) => {
          loading.current.delete(entry);
          if (latest.current.open) setError(errorText(err));
          setColumnsBy((current) => ({ ...current }));
        },
      );
    }
  });

  const activeColumns = columnsBy[active] ?? [];
  const activeExcluded = excluded[active] ?? [];
  const blocked = (entry: string) => {
    const list = columnsBy[entry] ?? [];
    const out = excluded[entry] ?? [];
    // A table's list may still be loading: without exclusions it exports every column.
    if (entry === "query" && !requestTable) return list.length === 0;
    return list.length > 0 && list.every((column) => out.includes(column.name));
  };
  const exportDisabled =
    running ||
    selected.length === 0 ||
    (sqlMode && !structure && !drop && (!data || selected.some(viewOf))) ||
    (rowsIncluded && selected.some(blocked));

  function close(next: boolean) {
    if (!next && running) return;
    onOpenChange(next);
  }

  function toggleTable(entry: string, on: boolean) {
    setSelected((list) => {
      if (on) return list.includes(entry) ? list : [...list, entry];
      return list.filter((other) => other !== entry);
    });
  }

  function toggleColumn(column: string, on: boolean) {
    setExcluded((current) => {
      const list = current[active] ?? [];
      return { ...current, [active]: on ? list.filter((other) => other !== column) : [...list, column] };
    });
  }

  async function runExport() {
    setError("");
    cancelRequested.current = false;
    setRunning(true);
    setProgress("Starting export…");
    try {
      for (const entry of selected) {
        let entryRequest = request;
        if (multi) {
          const { sql: _sql, ...rest } = request;
          entryRequest = { ...rest, table: entry, page: 0 };
        }
        const out = excluded[entry] ?? [];
        const chosen = out.length ? (columnsBy[entry] ?? []).filter((column) => !out.includes(column.name)).map((column) => column.name) : [];
        await pollExportJob({
          request: entryRequest,
          format,
          fileName: several ? entry : fileName.trim() || name,
          onProgress: (rows) => setProgress(`Exporting ${multi ? `${entry}: ` : ""}${rows.toLocaleString()} rows…`),
          cancelled: () => cancelRequested.current,
          columns: chosen,
          options: {
            gzip,
            pageOnly: rowsMode === "page" && result !== undefined && !multi && rowsIncluded,
            structure: sqlMode && structure,
            drop: sqlMode && drop,
            data: sqlMode && data && !viewOf(entry),
          },
        });
      }
      setRunning(false);
      onOpenChange(false);
    } catch (err) {
      setError(errorText(err));
      setRunning(false);
    }
  }

  const allSelected = multi && tables.length > 0 && tables.every((t) => selected.includes(t.name));
  const someSelected = multi && !allSelected && selected.length > 0;
  const formats: ExportFormat[] = sqlOffered ? ["csv", "json", "sql", "xlsx"] : ["csv", "json", "xlsx"];
  const suffix = `.${format}${gzip ? ".gz" : ""}`;
  const title = multi ? "Export tables" : "Export results";
  const description = requestTable ? `${schema}.${requestTable}` : "Query results";

  return (
    <Dialog.Root open={open} onOpenChange={close}>
      <Dialog.Portal>
        <Dialog.Overlay className="dialog-overlay" />
        <Dialog.Content
          className="dialog-content export-dialog"
          onEscapeKeyDown={(event) => running && event.preventDefault()}
          onPointerDownOutside={(event) => running && event.preventDefault()}
          onInteractOutside={(event) => running && event.preventDefault()}
        >
          <Dialog.Title className="sr-only">{title}</Dialog.Title>
          <Dialog.Description className="sr-only">{description}</Dialog.Description>
          <div className="export-body">
            <section className="export-selection" aria-label="Export selection">
              <div className="export-heading-row">
                <span>Items</span>
                <span>Data</span>
              </div>
              {multi ? null : (
                <div className="export-target" aria-label="Exported item">
                  {requestTable ? <ObjectIcon view={isView} /> : null}
                  <span className="export-mono">{requestTable ? `${schema}.${requestTable}` : "Query results"}</span>
                </div>
              )}
              {multi ? (
                <>
                  <div className="export-schema-row">
                    <button
                      type="button"
                      className="export-toggle"
                      aria-label={`Toggle schema ${schema}`}
                      aria-expanded={schemaExpanded}
                      onClick={() => setSchemaExpanded((shown) => !shown)}
                    >
                      {schemaExpanded ? <ChevronDown size={13} aria-hidden /> : <ChevronRight size={13} aria-hidden />}
                      <span className="export-mono">{schema}</span>
                    </button>
                    <input
                      type="checkbox"
                      aria-label={`Export all tables in ${schema}`}
                      checked={allSelected}
                      ref={(box) => {
                        if (box) box.indeterminate = someSelected;
                      }}
                      disabled={running}
                      onChange={() => setSelected(allSelected ? [] : tables.map((t) => t.name))}
                    />
                  </div>
                  {schemaExpanded ? (
                    <ul className="export-tables">
                      {tables.map((t) => (
                        <li key={t.name} className={cn("export-table-row", active === t.name && "active")}>
                          <button type="button" className="export-table-name" onClick={() => setActive(t.name)}>
                            <ObjectIcon view={viewOf(t.name)} />
                            <span className="export-mono">{t.name}</span>
                          </button>
                          <input
                            type="checkbox"
                            aria-label={`Export table ${t.name}`}
                            checked={selected.includes(t.name)}
                            disabled={running}
                            onChange={(event) => toggleTable(t.name, event.target.checked)}
                          />
                        </li>
                      ))}
                    </ul>
                  ) : null}
                </>
              ) : null}
              <div className="export-columns-heading">
                <button type="button" className="export-toggle" aria-expanded={listExpanded} onClick={() => setListExpanded((shown) => !shown)}>
                  {listExpanded ? <ChevronDown size={13} aria-hidden /> : <ChevronRight size={13} aria-hidden />}
                  {multi ? `Columns · ${active}` : "Columns"}
                </button>
                <DialogButton
                  size="sm"
                  variant="ghost"
                  className="export-small-button"
                  disabled={running || !rowsIncluded}
                  onClick={() =>
                    setExcluded((current) => ({ ...current, [active]: activeExcluded.length ? [] : activeColumns.map((column) => column.name) }))
                  }
                >
                  {activeExcluded.length ? "Select all" : "Deselect all"}
                </DialogButton>
              </div>
              {listExpanded ? (
                <div className="export-column-list">
                  {activeColumns.length === 0 ? (
                    <p className="export-empty">No column metadata available.</p>
                  ) : (
                    activeColumns.map((column) => (
                      <label key={column.name} className="export-column">
                        <input
                          type="checkbox"
                          aria-label={`Include column ${column.name}`}
                          checked={!activeExcluded.includes(column.name)}
                          disabled={running || !rowsIncluded}
                          onChange={(event) => toggleColumn(column.name, event.target.checked)}
                        />
                        <span className="export-mono">{column.name}</span>
                        <small>{column.type}</small>
                      </label>
                    ))
                  )}
                </div>
              ) : null}
              {sqlMode ? <p className="export-hint">Column selection applies to INSERT data. Structure includes all table columns.</p> : null}
            </section>
            <section className="export-settings">
              <div className="export-formats" role="group" aria-label="Export format">
                {formats.map((entry) => (
                  <button
                    key={entry}
                    type="button"
                    className="export-format"
                    aria-pressed={format === entry}
                    disabled={running}
                    onClick={() => setFormat(entry)}
                  >
                    {formatLabel(entry)}
                  </button>
                ))}
              </div>
              {sqlMode ? (
                <fieldset className="export-group">
                  <legend>SQL includes</legend>
                  <label>
                    <input type="checkbox" checked={structure} disabled={running} onChange={(event) => setStructure(event.target.checked)} />
                    Structure (CREATE)
                  </label>
                  <label>
                    <input type="checkbox" checked={drop} disabled={running} onChange={(event) => setDrop(event.target.checked)} />
                    DROP before CREATE
                  </label>
                  {allViews ? (
                    <p className="export-hint">Views export structure and DROP statements.</p>
                  ) : (
                    <label>
                      <input type="checkbox" checked={data} disabled={running} onChange={(event) => setData(event.target.checked)} />
                      Data (INSERT)
                    </label>
                  )}
                </fieldset>
              ) : null}
              {rowsIncluded ? (
                <fieldset className="export-group">
                  <legend>Rows to export</legend>
                  {result && !multi ? (
                    <label>
                      <input type="radio" name="export-rows" checked={rowsMode === "page"} disabled={running} onChange={() => setRowsMode("page")} />
                      Current page ({result.rows.length} rows)
                    </label>
                  ) : null}
                  <label>
                    <input
                      type="radio"
                      name="export-rows"
                      checked={multi || rowsMode === "all" || !result}
                      disabled={running || multi}
                      onChange={() => setRowsMode("all")}
                    />
                    All matching rows (no limit)
                  </label>
                </fieldset>
              ) : null}
              <label className="export-check">
                <input type="checkbox" checked={gzip} disabled={running} onChange={(event) => setGzip(event.target.checked)} />
                Compress with gzip
              </label>
              {!sqlMode ? <p className="export-hint">{formatHints[format]}</p> : null}
              {!multi && rowsIncluded ? <p className="export-hint">Applied filters are included.</p> : null}
              <label className="export-file">
                <span>File name</span>
                <span className="export-file-row">
                  <input
                    className={cn("export-file-input", several && "per-table")}
                    value={several ? "One file per table" : fileName}
                    disabled={several || running}
                    autoComplete="off"
                    onChange={(event) => setFileName(event.target.value)}
                  />
                  {several ? null : <span className="export-suffix">{suffix}</span>}
                </span>
              </label>
              {running ? (
                <div className="export-status" role="status">
                  <span className="export-bar" aria-hidden />
                  <span>{progress}</span>
                </div>
              ) : null}
              {error ? (
                <p className="export-error" role="alert">
                  {error}
                </p>
              ) : null}
            </section>
          </div>
          <div className="export-actions">
            <DialogButton
              variant="outline"
              onClick={() => {
                if (running) cancelRequested.current = true;
                else onOpenChange(false);
              }}
            >
              Cancel
            </DialogButton>
            <DialogButton className="primary-action" disabled={exportDisabled} onClick={() => void runExport()}>
              Export {format === "xlsx" ? "Excel" : format.toUpperCase()}
            </DialogButton>
          </div>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
