import "./browser.css";
import {
  ChevronLeft,
  ChevronRight,
  ChevronsLeft,
  Columns3,
  Download,
  Funnel,
  LoaderCircle,
  Pencil,
  Plus,
  RefreshCw,
  Table2,
} from "lucide-react";
import { useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import type { ExportTarget } from "../export/ExportDialog";
import { ResultsGrid, type ResultsGridHandle } from "../grid/ResultsGrid";
import { mergeColumns, numberFormat, rowRange, shownText } from "../grid/values";
import type { Connection } from "../lib/connection";
import { errorText, isDesktopPointer, isSqlEngine, randomUuid } from "../lib/helpers";
import type { Column, Filter, QueryResult, TableRecord } from "../lib/records";
import { callService } from "../lib/service";
import { Button, cn, SelectList } from "../ui";
import { ColumnChooser } from "./ColumnChooser";
import { copyRowsAs } from "./copyRows";
import { deleteRows, displayRows, editCell, newRow, type DisplayRow, type TableScope } from "./edits";
import { FilterPanel } from "./FilterPanel";
import { RowDetails } from "./RowDetails";
import { noSelection, selectedIndexes, selectRow, type RowSelection } from "./selection";
import { changesOf, useStagedChanges, type StagedChange, type StagedChangeStore } from "./stagedChanges";

export const pageSizes = [100, 250, 500, 1000];

export type TableViewMode = "data" | "structure" | "indexes";

/** The browse inputs the workspace holds for the current table. */
export interface BrowseState {
  page: number;
  pageSize: number;
  filters: Filter[];
  /** The filters being edited, applied only on demand. */
  draftFilters: Filter[];
  sort: string;
  desc: boolean;
}

export const freshBrowse: BrowseState = { page: 0, pageSize: 100, filters: [], draftFilters: [], sort: "", desc: false };

/** The browse request as it was sent ("query" payload). */
export interface BrowseRequest {
  id: string;
  schema: string;
  table: string;
  page: number;
  pageSize: number;
  requestId: string;
  filters: Filter[];
  sort: string;
  desc: boolean;
}

/** Where the browser looks. */
export interface TablePlace {
  connection: Connection;
  schema: string;
  /** The current table; none while no table is open. */
  table: TableRecord | undefined;
  /** The schema's tables (a multi-table export takes them). */
  tables: TableRecord[];
  /** The current table's columns; none until they are loaded. */
  columns: Column[] | undefined;
}

/** The counters the workspace grows to ask for something. */
export interface BrowseRequests {
  /** Each growth of either loads the data again; refresh also the metadata. */
  refresh: number;
  reload: number;
  /** Grows on Mod+Backspace: stage the deletion of the selected rows. */
  delete: number;
}

export type BrowserPanel = "inspector" | "columns";

/** What the browser asks of the workspace. */
export interface TableBrowserHost {
  onBrowseChange: (next: BrowseState) => void;
  onViewModeChange: (mode: TableViewMode) => void;
  onPanelChange: (panel: BrowserPanel, open: boolean) => void;
  onRefresh: () => void;
  /** Sets the table area's error text ("" for none). */
  onError: (message: string) => void;
  /** Opens the change review, with commit intent or not. */
  onReview: (commit: boolean) => void;
  onExport: (target: ExportTarget) => void;
  /** Copies through the workspace, which shows the toast. */
  onCopy: (text: string) => void;
  readClipboard: () => Promise<string>;
  onToast: (message: string) => void;
}

export interface TableBrowserProps {
  place: TablePlace;
  /** The connection may change data and no commit runs; the browser adds its own conditions for the grid. */
  editable: boolean;
  store: StagedChangeStore;
  browse: BrowseState;
  /** Other modes show their content instead of the data (structure and index views). */
  view: { mode: TableViewMode; content?: ReactNode };
  requests: BrowseRequests;
  /** The table area's error text, "" for none. */
  error: string;
  panels: Record<BrowserPanel, boolean>;
  host: TableBrowserHost;
}

/** The table area: one page of the current table, its filters, sorting, inspector and staging. */
export function TableBrowser(props: TableBrowserProps) {
  const { store, browse, host, panels } = props;
  const { schema, columns: metadata } = props.place;
  const { refresh, reload } = props.requests;
  const connectionId = props.place.connection.id;
  const engine = props.place.connection.driver;
  const table = props.place.table?.name ?? "";
  const viewMode = props.view.mode;
  const scopeKey = JSON.stringify([connectionId, schema, table]);
  const { page, pageSize, filters, sort, desc } = browse;
  const [filtersOpen, setFiltersOpen] = useState({ key: scopeKey, open: false });
  const filtersShown = filtersOpen.key === scopeKey && filtersOpen.open;

  const [hidden, setHidden] = useState<{ key: string; names: string[] }>({ key: "", names: [] });
  const hiddenKey = `${scopeKey}:${refresh}`;
  const hiddenColumns = hidden.key === hiddenKey ? hidden.names : [];

  const [result, setResult] = useState<QueryResult>();
  const [busy, setBusy] = useState(false);
  const [selection, setSelection] = useState<RowSelection>(noSelection);
  const generation = useRef(0);
  const lastRequest = useRef<BrowseRequest | undefined>(undefined);
  const grid = useRef<ResultsGridHandle>(null);
  const onError = useRef(host.onError);
  onError.current = host.onError;

  const allChanges = useStagedChanges(store);
  const scope: TableScope = useMemo(
    () => ({ connectionId, schema, table, engine, metadata: metadata ?? [] }),
    [connectionId, schema, table, engine, metadata],
  );
  const rows = useMemo(() => displayRows(allChanges, scope, result), [allChanges, scope, result]);
  const ids = useMemo(() => rows.map((r) => r.id), [rows]);
  const changeAt = useMemo(() => {
    const map = new Map<number, StagedChange>();
    rows.forEach((row, i) => row.change && map.set(i, row.change));
    return map;
  }, [rows]);
  const displayResult = useMemo<QueryResult | undefined>(
    () => (result ? { ...result, rows: rows.map((r) => r.values) } : undefined),
    [result, rows],
  );
  const resultColumns = useMemo(() => mergeColumns(result?.columns ?? [], metadata), [result?.columns, metadata]);
  const pending = useMemo(() => changesOf(allChanges, connectionId).length, [allChanges, connectionId]);
  const picked = selectedIndexes(selection, ids);

  const filtersKey = JSON.stringify(filters);
  useEffect(() => {
    if (!table) {
      // Nothing open: no page of the table that was.
      generation.current += 1;
      setBusy(false);
      setSelection(noSelection);
      setResult(undefined);
      return;
    }
    const turn = ++generation.current;
    const request: BrowseRequest = {
      id: connectionId,
      schema,
      table,
      page,
      pageSize,
      requestId: randomUuid(),
      filters: JSON.parse(filtersKey) as Filter[],
      sort,
      desc,
    };
    lastRequest.current = request;
    setBusy(true);
    onError.current("");
    setSelection(noSelection);
    setResult(undefined);
    const latest = () => turn === generation.current;
    callService<QueryResult>("query", { ...request }, (partial) => {
      if (latest()) setResult(partial);
    }).then(
      (final) => {
        if (latest()) setResult(final);
      },
      (err: unknown) => {
        if (!latest()) return;
        onError.current(errorText(err));
        setResult(undefined);
      },
    ).finally(() => {
      if (latest()) setBusy(false);
    });
    return () => {
      callService("cancel", { requestId: request.requestId }).catch(() => undefined);
    };
  }, [connectionId, schema, table, page, pageSize, filtersKey, sort, desc, refresh, reload]);

  const isView = (props.place.table?.type ?? "").toLowerCase().includes("view");
  // A page must have loaded: a table that failed to load has nothing to add rows to.
  const editable =
    Boolean(table) &&
    viewMode === "data" &&
    !isView &&
    !busy &&
    result !== undefined &&
    metadata !== undefined &&
    props.editable;

  const update = (patch: Partial<BrowseState>) => host.onBrowseChange({ ...browse, ...patch });
  const copy = host.onCopy;

  const edit = (index: number, column: string, value: unknown) => {
    const row = rows[index];
    if (!editable || !row || row.change?.kind === "delete") return;
    // The range selection goes; the edited row stays the selected one.
    if (row.change?.kind !== "insert") setSelection((s) => ({ selected: s.selected, rows: [] }));
    store.set((list) => editCell(list, scope, result?.columns ?? [], row, column, value));
  };

  const addRow = (duplicate?: DisplayRow) => {
    if (!editable) return;
    const insert = newRow(scope, resultColumns, duplicate);
    store.set((list) => [insert, ...list]);
    const id = `insert:${insert.key}`;
    setSelection({ selected: id, rows: [id], anchor: id });
    host.onPanelChange("inspector", true);
  };

  const actedRows = (index: number): DisplayRow[] =>
    picked.rows.includes(index) ? picked.rows.map((i) => rows[i]) : [rows[index]];

  const remove = (index: number) => {
    if (!editable || !rows[index]) return;
    const doomed = actedRows(index);
    setSelection(noSelection);
    (document.activeElement as HTMLElement | null)?.blur?.();
    store.set((list) => deleteRows(list, scope, result?.columns ?? [], doomed));
  };

  const quickFilter = (index: number, column: number, negate: boolean) => {
    const name = result?.columns[column]?.name ?? "";
    const value = rows[index]?.values[column];
    const isNull = value === null;
    const filter: Filter = {
      column: name,
      operator: isNull ? (negate ? "is not null" : "is null") : negate ? "!=" : "=",
      value: isNull ? "" : shownText(value, resultColumns[column]?.type ?? ""),
    };
    update({ filters: [filter], draftFilters: [filter], page: 0 });
    setFiltersOpen({ key: scopeKey, open: true });
  };

  const action = (id: string, index: number, column: number) => {
    const row = rows[index];
    const name = result?.columns[column]?.name ?? "";
    const type = resultColumns[column]?.type ?? "";
    switch (id) {
      case "copy":
        if (row) copy(shownText(row.values[column], type));
        break;
      case "copyColumn":
        copy(rows.map((r) => shownText(r.values[column], type)).join("\n"));
        break;
      case "paste":
        // The workspace shows the failure.
        host.readClipboard().then(
          (text) => edit(index, name, text),
          () => undefined,
        );
        break;
      case "null":
        edit(index, name, null);
        break;
      case "empty":
        edit(index, name, "");
        break;
      case "revert":
        if (row?.change) store.set((list) => list.filter((c) => c.key !== row.change?.key));
        break;
      case "refresh":
        host.onRefresh();
        break;
      case "export":
        host.onExport({
          request: { ...lastRequest.current },
          name: table || "query-results",
          result,
          columns: result?.columns.length ? result.columns : (metadata ?? []),
          driver: engine,
          // The browser exports its one table, never the schema's.
          isView,
        });
        break;
      case "filterEqual":
      case "filterNotEqual":
        quickFilter(index, column, id === "filterNotEqual");
        break;
      case "add":
        addRow();
        break;
      case "duplicate":
        if (row) addRow(row);
        break;
      case "delete":
        remove(index);
        break;
    }
  };

  const copyRows = (format: string, index: number) => {
    const chosen = actedRows(index).filter(Boolean);
    copy(copyRowsAs(format, resultColumns, chosen.map((r) => r.values), { engine, schema, table }));
  };

  // Mod+Backspace (heard by the workspace) stages the deletion of the selected rows.
  const removeSelected = useRef<() => void>(() => undefined);
  removeSelected.current = () => {
    if (editable && picked.row !== undefined) remove(picked.row);
  };
  const deleteRequest = props.requests.delete;
  const deleteSeen = useRef(deleteRequest);
  useEffect(() => {
    if (deleteRequest === deleteSeen.current) return;
    deleteSeen.current = deleteRequest;
    removeSelected.current();
  }, [deleteRequest]);

  const sortBy = (column: string) =>
    update(column === sort ? { desc: !desc, page: 0 } : { sort: column, desc: false, page: 0 });

  const shownError = props.error;
  const count = result?.rows.length ?? 0;
  const chooserColumns = metadata?.length ? metadata : (result?.columns ?? []);
  const inspectedRow = picked.row === undefined ? undefined : rows[picked.row];

  return (
    <div className="table-area">
      <section className="table-main">
        <h2 className="sr-only">{table || "Database"}</h2>
        <span className="sr-only table-kind">{isView ? "VIEW" : "TABLE"}</span>
        <span className="sr-only table-breadcrumb">{[schema, table].filter(Boolean).join(" / ")}</span>
        <div className="table-toolbar">
          <div className="view-buttons">
            {(["data", "structure", ...(isSqlEngine(engine) ? ["indexes"] : [])] as TableViewMode[]).map((mode) => (
              <button
                key={mode}
                type="button"
                className={cn("view-button", viewMode === mode && "active")}
                aria-pressed={viewMode === mode}
                onClick={() => host.onViewModeChange(mode)}
              >
                {mode === "data" ? <Table2 size={12} aria-hidden /> : mode === "structure" ? <Columns3 size={12} aria-hidden /> : null}
                {mode === "data" ? "Data" : mode === "structure" ? "Structure" : "Indexes"}
              </button>
            ))}
          </div>
          <span className="spacer" />
          {viewMode === "data" ? (
            <>
              {isDesktopPointer() ? (
                <Button
                  variant="ghost"
                  size="sm"
                  className="toolbar-button"
                  disabled={!table || !result?.columns.length || busy}
                  onClick={() => action("export", 0, 0)}
                >
                  <Download /> Export
                </Button>
              ) : null}
              <Button
                variant="ghost"
                size="sm"
                className="toolbar-button"
                aria-expanded={filtersShown}
                disabled={!table}
                onClick={() => setFiltersOpen({ key: scopeKey, open: !filtersShown })}
              >
                <Funnel /> Filters <span className="filter-count">{filters.length}</span>
              </Button>
              <Button
                variant="ghost"
                size="sm"
                className="toolbar-button"
                disabled={!table}
                onClick={() => host.onPanelChange("columns", true)}
              >
                <Columns3 /> Columns
              </Button>
            </>
          ) : null}
          <Button
            variant="ghost"
            size="icon"
            className="toolbar-button"
            aria-label="Refresh results"
            disabled={busy}
            onClick={host.onRefresh}
          >
            <RefreshCw className={cn(busy && "animate-spin")} />
          </Button>
        </div>
        {viewMode === "data" && filtersShown && table ? (
          <FilterPanel
            columns={chooserColumns}
            drafts={browse.draftFilters}
            onDraftsChange={(draftFilters) => update({ draftFilters })}
            onApply={() => update({ filters: browse.draftFilters.map((f) => ({ ...f })), page: 0 })}
            onRemoveLast={() => update({ draftFilters: [], filters: [], page: 0 })}
            onClear={() => update({ draftFilters: [], filters: [], page: 0 })}
          />
        ) : null}
        {shownError ? (
          <div className="error-banner" role="alert">
            <div className="error-banner-text">
              <strong>Couldn’t complete the request</strong>
              <span>{shownError}</span>
            </div>
            <Button
              variant="ghost"
              size="sm"
              onClick={() => host.onError("")}
            >
              Dismiss error
            </Button>
          </div>
        ) : null}
        {viewMode === "data" ? (
          <ResultsGrid
            ref={grid}
            result={displayResult}
            metadata={metadata}
            editable={editable}
            changes={changeAt}
            selectedRow={picked.row}
            selection={picked.rows.length ? picked.rows : undefined}
            sortColumn={sort}
            sortDesc={desc}
            onSort={sortBy}
            busy={busy}
            page={page}
            pageSize={pageSize}
            hiddenColumns={hiddenColumns}
            onEdit={edit}
            onAction={action}
            onCopy={copyRows}
            onSelect={(index, extend, keep) => setSelection((s) => selectRow(s, ids, index, extend, keep))}
            emptyText={shownError ? "No results: the request failed." : table ? undefined : "Select a table to view its rows."}
          />
        ) : (
          <div className="table-view-content">{props.view.content}</div>
        )}
        {pending > 0 ? (
          <div className="pending-bar" role="status">
            <Pencil size={12} aria-hidden />
            <span>
              {pending} pending {pending === 1 ? "change" : "changes"}
            </span>
            <span className="spacer" />
            <Button variant="ghost" size="sm" onClick={() => host.onReview(false)}>
              Review changes
            </Button>
            <Button size="sm" className="pending-commit" onClick={() => host.onReview(true)}>
              Commit…
            </Button>
          </div>
        ) : null}
        {viewMode === "data" ? (
          <footer className="results-footer">
            <Button variant="ghost" size="sm" className="add-row" disabled={!editable} onClick={() => addRow()}>
              <Plus /> Row
            </Button>
            <div className="results-count" aria-live="polite">
              {busy ? (
                <>
                  <LoaderCircle size={12} className="animate-spin" aria-hidden />
                  <span>Running query</span>
                </>
              ) : result ? (
                <>
                  <span className="count-text">
                    {rowRange(page, pageSize, count, result.total)}
                  </span>
                  <span className="duration">{numberFormat.format(result.duration)} ms</span>
                </>
              ) : (
                <span>No results</span>
              )}
            </div>
            <span className="spacer" />
            <div className="pagination">
              <SelectList
                aria-label="Rows per page"
                value={String(pageSize)}
                disabled={busy}
                onChange={(e) => update({ pageSize: Number(e.target.value), page: 0 })}
              >
                {pageSizes.map((size) => (
                  <option key={size} value={size}>
                    {size} rows
                  </option>
                ))}
              </SelectList>
              <Button variant="ghost" size="icon" aria-label="First page" disabled={busy || page === 0} onClick={() => update({ page: 0 })}>
                <ChevronsLeft />
              </Button>
              <Button
                variant="ghost"
                size="icon"
                aria-label="Previous page"
                disabled={busy || page === 0}
                onClick={() => update({ page: Math.max(0, page - 1) })}
              >
                <ChevronLeft />
              </Button>
              <span className="page-number" aria-label="Page">
                {page + 1}
              </span>
              <Button
                variant="ghost"
                size="icon"
                aria-label="Next page"
                disabled={busy || !result?.hasMore}
                onClick={() => update({ page: page + 1 })}
              >
                <ChevronRight />
              </Button>
            </div>
          </footer>
        ) : null}
      </section>
      {panels.inspector && viewMode === "data" ? (
        <RowDetails
          columns={resultColumns}
          row={inspectedRow}
          number={page * pageSize + (picked.row ?? 0) + 1}
          editable={editable}
          onEdit={(column, value) => picked.row !== undefined && edit(picked.row, column, value)}
          onCopy={copy}
          onClose={() => host.onPanelChange("inspector", false)}
        />
      ) : null}
      <ColumnChooser
        open={panels.columns}
        onOpenChange={(open) => host.onPanelChange("columns", open)}
        columns={chooserColumns}
        hidden={hiddenColumns}
        onHiddenChange={(names) => setHidden({ key: hiddenKey, names })}
      />
    </div>
  );
}
