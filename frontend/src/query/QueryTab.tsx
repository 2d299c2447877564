import "./query.css";
import { ChevronLeft, ChevronRight, Download, Play, Square } from "lucide-react";
import { lazy, Suspense, useCallback, useEffect, useRef, useState } from "react";
import { ExportDialog } from "../export/ExportDialog";
import { copyRowsAs } from "../browser/copyRows";
import { ResultsGrid } from "../grid/ResultsGrid";
import { rowRange, shownText } from "../grid/values";
import { copyToClipboard, errorText, isDesktopPointer, isSqlEngine, randomUuid } from "../lib/helpers";
import type { QueryResult } from "../lib/records";
import { callService } from "../lib/service";
import { Button, ConfirmSql, DialogActions, DialogButton, DialogFrame, ErrorBox, SelectList } from "../ui";
import { useCompletion } from "./completion";
import type { QueryTabRecord } from "./records";

const SQLEditor = lazy(() => import("./SQLEditor"));

export const pageSizes = [100, 250, 500, 1000];

export type RunMode = "select" | "execute";

export interface RunOptions {
  confirmed?: boolean;
  page?: number;
  pageSize?: number;
  /** Runs the last SQL run again (paging), without a history entry. */
  rerun?: boolean;
  /** Runs the whole editor text instead of the current statement. */
  whole?: boolean;
}

export interface QueryTabProps {
  record: QueryTabRecord;
  active: boolean;
  /** Whether the tab's own connection may change data. */
  editable: boolean;
  /** Called after each finished run (not paging) for the history. */
  onHistory: (sql: string, duration: number, connectionName: string) => void;
}

/** One query tab: the editor, runs against the tab's own connection, paging and the answer. */
export function QueryTab({ record, active, editable, onHistory }: QueryTabProps) {
  const connection = record.connection;
  const engine = connection.driver;
  const sqlEngine = isSqlEngine(engine);
  const [text, setText] = useState(record.sql);
  // What the editor reported last, read by a run when it starts: the editor may report its last
  // keystrokes while handling the very key that runs the tab, before this tab renders again.
  const edited = useRef({ text: record.sql, statement: record.sql });
  const completion = useCompletion(connection.id, record.schema, record.completion, sqlEngine);
  const [mode, setMode] = useState<RunMode>(record.execute ? "execute" : "select");
  const [result, setResult] = useState<QueryResult>();
  const [running, setRunning] = useState(false);
  const [error, setError] = useState("");
  const [page, setPage] = useState(0);
  const [pageSize, setPageSize] = useState(pageSizes[0]);
  const [selectedRow, setSelectedRow] = useState<number>();
  const [selection, setSelection] = useState<number[]>([]);
  const anchor = useRef(0);
  // The last SQL run and the mode it ran in: a rerun reuses it only in that mode, so paging in
  // the results mode never sends a statement that ran to change data.
  const [lastRun, setLastRun] = useState<{ sql: string; mode: RunMode }>();
  const [lastRequest, setLastRequest] = useState<Record<string, unknown>>();
  const [waiting, setWaiting] = useState<string>();
  const [exportOpen, setExportOpen] = useState(false);
  const requestId = useRef("");
  const busy = useRef(false);
  const mounted = useRef(false);
  const section = useRef<HTMLElement>(null);

  async function run({ confirmed = false, page: atPage = 0, pageSize: size = pageSize, rerun = false, whole = false }: RunOptions = {}) {
    const { text, statement } = edited.current;
    if (busy.current || text.trim() === "") return;
    let sql: string | undefined;
    if (rerun) sql = lastRun?.mode === mode ? lastRun.sql : undefined;
    else if (confirmed) sql = waiting;
    else if (whole) sql = text;
    else sql = statement.trim() || text;
    if (!sql) return;
    const execute = mode === "execute";
    // Every run that may change data is confirmed first.
    if (execute && !confirmed) {
      setWaiting(sql);
      return;
    }
    busy.current = true;
    setWaiting(undefined);
    setError("");
    setSelection([]);
    setSelectedRow(undefined);
    anchor.current = 0;
    setResult(undefined);
    setRunning(true);
    const id = randomUuid();
    requestId.current = id;
    const request = { id: connection.id, schema: record.schema, table: "", sql, page: atPage, pageSize: size, execute, requestId: id };
    setLastRequest(request);
    const current = () => mounted.current && requestId.current === id;
    try {
      const answer = await callService<QueryResult>("query", request, (partial) => {
        if (current() && partial) setResult(partial);
      });
      if (!current()) return;
      setResult(answer);
      setPage(atPage);
      setPageSize(size);
      setLastRun({ sql, mode: execute ? "execute" : "select" });
      if (!rerun) onHistoryRef.current(sql, answer?.duration ?? 0, connection.name);
    } catch (err) {
      if (!current()) return;
      setResult(undefined);
      setError(errorText(err));
    } finally {
      if (requestId.current === id) {
        busy.current = false;
        if (mounted.current) setRunning(false);
      }
    }
  }
  const onText = useCallback((value: string) => {
    edited.current.text = value;
    setText(value);
  }, []);
  const onStatement = useCallback((statement: string) => {
    edited.current.statement = statement;
  }, []);
  const runRef = useRef(run);
  runRef.current = run;
  const onHistoryRef = useRef(onHistory);
  onHistoryRef.current = onHistory;

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
      // The last request is cancelled whether or not it finished.
      if (requestId.current) void callService("cancel", { requestId: requestId.current }).catch(() => undefined);
    };
  }, []);

  useEffect(() => {
    if (!active) return;
    const onRun = (event: Event) => void runRef.current({ whole: (event as CustomEvent<unknown>).detail === "run-all" });
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== "Enter" || !(event.metaKey || event.ctrlKey) || event.altKey) return;
      // Keys typed in a dialog, or in a field or editor of another part of the page, are not the
      // tab's; from its own toolbar, its results or the tab strip they run it.
      const focused = document.activeElement;
      if (focused && !section.current?.contains(focused)) {
        if (focused.closest('[role="dialog"], [role="alertdialog"]')) return;
        if (focused.closest("input, textarea, select, [contenteditable], .cm-editor")) return;
      }
      // The editor marks the keys as handled only to keep them from adding a line.
      const inEditor = event.target instanceof Element && event.target.closest(".cm-editor") !== null;
      if (event.defaultPrevented && !inEditor) return;
      event.preventDefault();
      void runRef.current({ whole: event.shiftKey });
    };
    window.addEventListener("tessary:run", onRun);
    window.addEventListener("keydown", onKey);
    return () => {
      window.removeEventListener("tessary:run", onRun);
      window.removeEventListener("keydown", onKey);
    };
  }, [active]);

  function cancel() {
    if (requestId.current) void callService("cancel", { requestId: requestId.current }).catch(() => undefined);
  }

  function select(row: number, extend: boolean, keepIfSelected: boolean) {
    if (keepIfSelected && selection.includes(row)) return;
    setSelectedRow(row);
    if (extend) {
      const from = Math.min(anchor.current, row);
      const to = Math.max(anchor.current, row);
      setSelection(Array.from({ length: to - from + 1 }, (_, i) => from + i));
    } else {
      anchor.current = row;
      setSelection([row]);
    }
  }

  function copy(text: string) {
    copyToClipboard(text).catch((err: unknown) => setError(errorText(err)));
  }

  function action(id: string, row: number, column: number) {
    const type = result?.columns[column]?.type ?? "";
    if (id === "refresh") void run({ rerun: true, page, pageSize });
    else if (id === "export") {
      if (result?.columns.length) setExportOpen(true);
    } else if (id === "copy") copy(shownText(result?.rows[row]?.[column], type));
    else if (id === "copyColumn") copy((result?.rows ?? []).map((values) => shownText(values[column], type)).join("\n"));
  }

  /** "Copy Rows As": the selection when it holds the row acted on, else that row. */
  function copyRows(format: string, row: number) {
    if (!result) return;
    const chosen = selection.includes(row) ? [...selection].sort((a, b) => a - b) : [row];
    const rows = chosen.map((index) => result.rows[index]).filter(Boolean);
    copy(copyRowsAs(format, result.columns, rows, { engine, schema: record.schema, table: "query" }));
  }

  const executeMode = mode === "execute";
  const blank = text.trim() === "";
  const hasColumns = (result?.columns.length ?? 0) > 0;
  const runLabel = sqlEngine ? "Run query" : "Run command";
  const what = sqlEngine ? "query" : "command";
  const emptyText = error
    ? `No results: the ${what} failed.`
    : result
      ? `The ${sqlEngine ? "statement" : "command"} returned no rows.`
      : `Run a ${what} to see its results.`;

  return (
    <section ref={section} className="query-tab" hidden={!active} aria-label={record.label}>
      <div className="query-editor">
        <Suspense fallback={<div className="editor-loading">Loading SQL editor…</div>}>
          <SQLEditor
            value={text}
            onChange={onText}
            engine={engine}
            completion={completion}
            schemaName={record.schema}
            onStatement={onStatement}
            wholeText={record.runWhole}
            running={running}
            height="100%"
          />
        </Suspense>
      </div>
      <div className="query-toolbar">
        {isDesktopPointer() ? (
          <Button variant="ghost" size="sm" className="query-export" disabled={running || !hasColumns} onClick={() => setExportOpen(true)}>
            <Download aria-hidden />
            Export
          </Button>
        ) : null}
        <span className="query-place">
          {connection.name} · {record.schema}
        </span>
        <span className="spacer" />
        <SelectList
          className="query-mode"
          aria-label="Query execution mode"
          value={mode}
          disabled={running}
          onChange={(event) => setMode(event.target.value as RunMode)}
        >
          <option value="select">Query results</option>
          <option value="execute" disabled={!editable}>
            {sqlEngine ? "Execute statement" : "Execute command"}
          </option>
        </SelectList>
        {running ? (
          <Button size="sm" className="query-run" onClick={cancel}>
            <Square aria-hidden />
            Cancel
          </Button>
        ) : (
          <Button size="sm" className="query-run" disabled={blank || (executeMode && !editable)} onClick={() => void run()}>
            <Play aria-hidden />
            {runLabel}
            <kbd className="key-hint" aria-hidden>
              ⌘ ↵
            </kbd>
          </Button>
        )}
      </div>
      <ErrorBox className="query-error">{error}</ErrorBox>
      {result && !hasColumns && !running ? (
        <div className="statement-done" role="status">
          Statement completed · {result.affected} rows affected
        </div>
      ) : null}
      <ResultsGrid
        result={result}
        busy={running}
        page={page}
        pageSize={pageSize}
        selectedRow={selectedRow}
        selection={selection}
        filterable={false}
        emptyText={emptyText}
        onSelect={select}
        onAction={action}
        onCopy={copyRows}
      />
      <div className="query-footer">
        <span className="query-count">{running ? "Running query" : result && hasColumns ? rowRange(page, pageSize, result.rows.length) : "No results"}</span>
        <span className="spacer" />
        <SelectList
          aria-label="Rows per page"
          value={pageSize}
          disabled={running || executeMode}
          onChange={(event) => {
            const size = Number(event.target.value);
            if (lastRun?.mode !== mode) setPageSize(size);
            else void run({ rerun: true, page: 0, pageSize: size });
          }}
        >
          {pageSizes.map((size) => (
            <option key={size} value={size}>
              {size} rows
            </option>
          ))}
        </SelectList>
        <Button
          variant="ghost"
          size="icon"
          aria-label="Previous page"
          disabled={running || executeMode || page === 0}
          onClick={() => void run({ rerun: true, page: page - 1, pageSize })}
        >
          <ChevronLeft aria-hidden />
        </Button>
        <span className="query-page">{page + 1}</span>
        <Button
          variant="ghost"
          size="icon"
          aria-label="Next page"
          disabled={running || executeMode || !result?.hasMore}
          onClick={() => void run({ rerun: true, page: page + 1, pageSize })}
        >
          <ChevronRight aria-hidden />
        </Button>
      </div>
      <DialogFrame
        open={waiting !== undefined}
        onOpenChange={(open) => !open && setWaiting(undefined)}
        title="Execute this statement?"
        description="Statements run separately, in order. Earlier successful statements remain committed if a later statement fails."
        className="small-dialog"
      >
        <ConfirmSql>{waiting}</ConfirmSql>
        <DialogActions>
          <span className="spacer" />
          <DialogButton variant="outline" onClick={() => setWaiting(undefined)}>
            Cancel
          </DialogButton>
          <DialogButton onClick={() => void run({ confirmed: true })}>Execute statement</DialogButton>
        </DialogActions>
      </DialogFrame>
      {exportOpen && isDesktopPointer() && lastRequest ? (
        <ExportDialog
          open
          onOpenChange={(open) => !open && setExportOpen(false)}
          request={lastRequest}
          driver={engine}
          name="query-results"
          result={result}
        />
      ) : null}
    </section>
  );
}
