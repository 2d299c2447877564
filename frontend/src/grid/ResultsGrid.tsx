import { useVirtualizer } from "@tanstack/react-virtual";
import "./grid.css";
import { LoaderCircle } from "lucide-react";
import {
  memo,
  useCallback,
  useEffect,
  useImperativeHandle,
  useLayoutEffect,
  useMemo,
  useRef,
  useState,
  type FocusEvent,
  type KeyboardEvent,
  type MouseEvent,
  type Ref,
} from "react";
import { displayText, isDesktopPointer, specialValue } from "../lib/helpers";
import type { Change, Column, QueryResult } from "../lib/records";
import {
  ContextMenu,
  ContextMenuContent,
  ContextMenuItem,
  ContextMenuSeparator,
  ContextMenuSub,
  ContextMenuSubContent,
  ContextMenuSubTrigger,
  ContextMenuTrigger,
  cn,
  EmptyText,
} from "../ui";
import { CellEditor, type NavigateDirection } from "./CellEditor";
import { HeaderCell } from "./HeaderCell";
import { DateTimeControl, openOptions } from "./DateTimeControl";
import { JsonValue } from "./JsonValue";
import {
  badgeClass,
  clampColumnWidth,
  defaultColumnWidth,
  isDateTimeColumn,
  isJsonColumn,
  isObjectIdColumn,
  mergeColumns,
  rowHeight,
  rowNumberWidth,
  sameCellValue,
  cellText,
  widthKey,
} from "./values";
import { ByteString, NumberText } from "../lib/json";

export const overscan = 8;
const headerGap = 37;
export const copyRowFormats = ["Plain Text", "JSON", "HTML", "Markdown Table", "CSV", "CSV with Header", "INSERT Statement"];

export interface ResultsGridProps {
  result?: QueryResult;
  /** Table metadata laid over the result's columns of the same name. */
  metadata?: readonly Column[];
  editable?: boolean;
  /** The staged change of each display row that has one. */
  changes?: ReadonlyMap<number, Change>;
  selectedRow?: number;
  selection?: readonly number[];
  sortColumn?: string;
  sortDesc?: boolean;
  /** Without it the headers do not sort. */
  onSort?: (column: string) => void;
  busy?: boolean;
  page?: number;
  pageSize?: number;
  hiddenColumns?: readonly string[];
  filterable?: boolean;
  onEdit?: (row: number, column: string, value: unknown) => void;
  onAction?: (action: string, row: number, columnIndex: number) => void;
  onCopy?: (format: string, row: number) => void;
  onSelect?: (row: number, extend: boolean, keepIfSelected: boolean) => void;
  /** What the grid says while it holds no result set (none yet, a failure, a statement). */
  emptyText?: string;
  ref?: Ref<ResultsGridHandle>;
}

export interface ResultsGridHandle {
  scrollToRow(row: number): void;
}

interface GridColumn extends Column {
  /** Position among the result's columns. */
  index: number;
  width: number;
}

interface Editing {
  row: number;
  column: number;
  /** Grows to reopen an editor on the same cell. */
  turn: number;
}

interface RowApi {
  props: ResultsGridProps;
  canEdit: (row: number, column: GridColumn) => boolean;
  edit: (row: number, column: number) => void;
  closeEditor: () => void;
  navigate: (row: number, column: GridColumn, direction: NavigateDirection, value: unknown) => void;
  rowClick: (e: MouseEvent<HTMLElement>, row: number) => void;
  rowMouseDown: (e: MouseEvent<HTMLElement>) => void;
  rowKey: (e: KeyboardEvent<HTMLElement>, row: number) => void;
  /** Enter or Escape inside a cell's editor: the cell takes the focus back once it closed. */
  editorKey: (e: KeyboardEvent<HTMLElement>, row: number) => void;
  /** The focus came to the row itself or to one of its cells. */
  focused: (e: FocusEvent<HTMLElement>) => void;
}

function cellDisplay(column: Column, value: unknown) {
  if (column.name === "status" && typeof value === "string") {
    return (
      <span className={badgeClass("status", value)}>
        <span className="badge-dot" aria-hidden />
        {value}
      </span>
    );
  }
  if (column.name === "plan") {
    const text = displayText(value);
    return <span className={badgeClass("plan", text)}>{text}</span>;
  }
  const plain =
    value === null ||
    value === undefined ||
    specialValue(value) !== undefined ||
    value instanceof NumberText ||
    value instanceof ByteString;
  if (!plain && (isJsonColumn(column.type) || (typeof value === "object" && !isDateTimeColumn(column.type)))) {
    return <JsonValue value={value} />;
  }
  return <span className="cell-text">{cellText(value, column.type)}</span>;
}

interface RowProps {
  api: { current: RowApi };
  index: number;
  start: number;
  number: number;
  values: readonly unknown[];
  change?: Change;
  selected: boolean;
  columns: readonly GridColumn[];
  template: string;
  editing?: Editing;
  editable: boolean;
  /** The grid's one tab stop; the arrow keys move between rows and cells. */
  tabStop: boolean;
  /** On the tab stop's row: the column whose cell holds the stop instead of the row. */
  stopColumn?: number;
}

const GridRow = memo(function GridRow({
  api,
  index,
  start,
  number,
  values,
  change,
  selected,
  columns,
  template,
  editing,
  editable,
  tabStop,
  stopColumn,
}: RowProps) {
  const kind = change?.kind;
  return (
    <div
      role="row"
      aria-rowindex={number + 1}
      aria-selected={selected}
      tabIndex={tabStop && stopColumn === undefined ? 0 : -1}
      data-row={index}
      className={cn(
        "grid-row",
        (number - 1) % 2 === 0 ? "row-even" : "row-odd",
        selected && "selected",
        kind === "delete" && "staged-delete",
        kind === "update" && "staged-update",
        kind === "insert" && "staged-insert",
      )}
      style={{ transform: `translateY(${start}px)`, gridTemplateColumns: template }}
      onMouseDown={(e) => api.current.rowMouseDown(e)}
      onClick={(e) => api.current.rowClick(e, index)}
      onKeyDown={(e) => api.current.rowKey(e, index)}
      onKeyDownCapture={(e) => api.current.editorKey(e, index)}
      onFocus={(e) => api.current.focused(e)}
    >
      <div role="cell" className="row-number">
        {number}
      </div>
      {columns.map((column) => {
        const value = values[column.index];
        const open = editing?.column === column.index;
        const canEdit = editable && api.current.canEdit(index, column);
        const dateTime = canEdit && isDateTimeColumn(column.type);
        return (
          <div
            key={column.index}
            role="cell"
            tabIndex={stopColumn === column.index ? 0 : -1}
            data-col={column.index}
            aria-keyshortcuts={dateTime ? "Alt+ArrowDown" : undefined}
            title={cellText(value, column.type)}
            className={cn(
              "grid-cell",
              value === null && "null-cell",
              column.name === "id" && "id-cell",
              kind === "update" && Object.hasOwn(change?.values ?? {}, column.name) && "staged-edit",
              dateTime && "datetime-cell",
              open && "editing",
            )}
            onDoubleClick={() => canEdit && api.current.edit(index, column.index)}
          >
            {open ? (
              <CellEditor
                key={editing?.turn}
                column={column}
                value={value}
                autoFocus
                onChange={(next) => api.current.props.onEdit?.(index, column.name, next)}
                onDone={api.current.closeEditor}
                onNavigate={(direction, next) => api.current.navigate(index, column, direction, next)}
              />
            ) : (
              <>
                {cellDisplay(column, value)}
                {dateTime ? (
                  <DateTimeControl
                    column={column}
                    value={value}
                    onChange={(next) => api.current.props.onEdit?.(index, column.name, next)}
                    onManualInput={() => {
                      api.current.props.onSelect?.(index, false, false);
                      api.current.edit(index, column.index);
                    }}
                  />
                ) : null}
              </>
            )}
          </div>
        );
      })}
    </div>
  );
});

interface GridRowsHandle {
  scrollToRow(row: number): void;
  /** Focuses the row, or its cell in the column, once it is drawn. */
  focusRow(row: number, column?: number): void;
}

interface GridRowsProps {
  /** The scroll container; a new one comes with every page. */
  scrollElement: HTMLDivElement | null;
  api: { current: RowApi };
  rows: readonly (readonly unknown[])[];
  firstNumber: number;
  changes?: ReadonlyMap<number, Change>;
  selected: ReadonlySet<number>;
  columns: readonly GridColumn[];
  template: string;
  editing?: Editing;
  editable: boolean;
  /** The column of the cell cursor, when a cell rather than a row has it. */
  cursorColumn?: number;
  ref?: Ref<GridRowsHandle>;
}

/** The virtualised body: only this part renders again while the grid scrolls. */
function GridRows({ scrollElement, api, rows, firstNumber, changes, selected, columns, template, editing, editable, cursorColumn, ref }: GridRowsProps) {
  const pendingFocus = useRef<{ row: number; column?: number } | undefined>(undefined);
  const virtualizer = useVirtualizer({
    count: rows.length,
    getScrollElement: () => scrollElement,
    estimateSize: () => rowHeight,
    overscan,
    scrollMargin: rowHeight,
    scrollPaddingStart: headerGap,
  });

  useLayoutEffect(() => {
    const target = pendingFocus.current;
    if (target === undefined || !scrollElement) return;
    if (focusInGrid(scrollElement, target.row, target.column)) pendingFocus.current = undefined;
  });

  useImperativeHandle(
    ref,
    () => ({
      scrollToRow: (row) => virtualizer.scrollToIndex(row, { align: "auto" }),
      focusRow: (row, column) => {
        pendingFocus.current = { row, column };
      },
    }),
    [virtualizer],
  );

  const items = virtualizer.getVirtualItems();
  // The first selected row that is drawn takes the tab stop, else the first row drawn.
  const stop = items.find((item) => selected.has(item.index))?.index ?? items[0]?.index;
  return (
    <>
      <div role="rowgroup" className="grid-body" style={{ height: virtualizer.getTotalSize() }}>
        {items.map((item) => (
          <GridRow
            key={item.index}
            api={api}
            index={item.index}
            start={item.start - rowHeight}
            number={firstNumber + item.index}
            values={rows[item.index]}
            change={changes?.get(item.index)}
            selected={selected.has(item.index)}
            columns={columns}
            template={template}
            editing={editing?.row === item.index ? editing : undefined}
            editable={editable}
            tabStop={item.index === stop}
            stopColumn={item.index === stop ? cursorColumn : undefined}
          />
        ))}
      </div>
      <div className={cn("grid-filler", (firstNumber + rows.length) % 2 === 0 && "odd-first")} aria-hidden />
    </>
  );
}

/**
 * Focuses a drawn row, or its cell in the column, and brings a cell into sight sideways, clear of
 * what floats over the grid's end (the scroller's inline end padding). False when not drawn.
 */
function focusInGrid(scroller: HTMLElement, row: number, column?: number): boolean {
  const rowElement = scroller.querySelector<HTMLElement>(`.grid-body [data-row="${row}"]`);
  const element = column === undefined ? rowElement : rowElement?.querySelector<HTMLElement>(`[data-col="${column}"]`);
  if (!element) return false;
  element.focus({ preventScroll: true });
  if (column !== undefined) revealSideways(scroller, element, rowElement?.querySelector(".row-number"));
  return true;
}

/**
 * Brings a cell of a row into sight sideways, right of the row's number (which stays in place at
 * the left) and clear of what floats over the grid's end (the scroller's inline end padding).
 */
function revealSideways(scroller: HTMLElement, element: HTMLElement, number: Element | null | undefined) {
  const view = scroller.getBoundingClientRect();
  const edge = view.left + scroller.clientLeft;
  const end = edge + scroller.clientWidth - (parseFloat(getComputedStyle(scroller).scrollPaddingInlineEnd) || 0);
  const start = number?.getBoundingClientRect().right ?? edge;
  const cell = element.getBoundingClientRect();
  if (cell.right > end) scroller.scrollLeft += cell.right - end;
  const moved = element.getBoundingClientRect();
  if (moved.left < start) scroller.scrollLeft -= start - moved.left;
}

/**
 * The grid's place that the copy and paste keys act on: the row (and cell) holding the focus,
 * when the focus is inside the grid body, not in an editor or field, and no text is selected.
 */
export function clipboardTarget(frame: HTMLElement | null): { row: number; column?: number } | undefined {
  const active = document.activeElement;
  if (!frame || !(active instanceof HTMLElement) || !frame.contains(active)) return undefined;
  if (active.closest("input, select, textarea, [contenteditable], [data-stage-editor], .cm-editor")) return undefined;
  if ((document.getSelection()?.toString() ?? "") !== "") return undefined;
  const row = active.closest<HTMLElement>("[data-row]");
  if (!row) return undefined;
  const cell = active.closest<HTMLElement>("[data-col]");
  return { row: Number(row.dataset.row), column: cell ? Number(cell.dataset.col) : undefined };
}

function inControl(target: EventTarget | null, row: HTMLElement): boolean {
  if (!(target instanceof Element)) return false;
  const control = target.closest("input, select, textarea, button, .datetime-control");
  return Boolean(control && row.contains(control));
}

export function ResultsGrid(props: ResultsGridProps) {
  const { result, metadata, editable = false, changes, busy, page = 0, pageSize = 0, hiddenColumns } = props;
  const [widths, setWidths] = useState<ReadonlyMap<string, number>>(new Map());
  const [editing, setEditing] = useState<Editing>();
  const [menu, setMenu] = useState<{ row: number; column: number }>();
  // The column of the focused cell; none while a row itself has the focus.
  const [cursor, setCursor] = useState<number>();
  const returnFocus = useRef<{ row: number; column: number } | undefined>(undefined);
  // Held as state: the body's virtualiser must see the container that a new page brings, also
  // when nothing else renders again after it was attached.
  const [scrollElement, setScrollElement] = useState<HTMLDivElement | null>(null);

  const rows = useMemo(() => result?.rows ?? [], [result]);
  const columns = useMemo<GridColumn[]>(
    () =>
      mergeColumns(result?.columns ?? [], metadata).map((column, index) => ({
        ...column,
        index,
        width:
          widths.get(widthKey(index, column.name)) ??
          defaultColumnWidth(
            column.name,
            column.type,
            isDateTimeColumn(column.type) ? rows.map((row) => cellText(row[index], column.type)) : [],
          ),
      })),
    [result?.columns, metadata, widths, rows],
  );
  const visible = useMemo(() => {
    const hidden = new Set(hiddenColumns ?? []);
    return columns.filter((c) => !hidden.has(c.name));
  }, [columns, hiddenColumns]);
  const template = `${rowNumberWidth}px ${visible.map((c) => `${c.width}px`).join(" ")}`;
  const tableWidth = rowNumberWidth + visible.reduce((sum, c) => sum + c.width, 0);
  const selected = useMemo(
    () => (props.selection ? new Set(props.selection) : new Set(props.selectedRow === undefined ? [] : [props.selectedRow])),
    [props.selection, props.selectedRow],
  );

  useEffect(() => setEditing(undefined), [page, pageSize, result?.columns]);

  const body = useRef<GridRowsHandle>(null);
  const scrollToRow = useCallback((row: number) => body.current?.scrollToRow(row), []);
  const focusRow = useCallback((row: number, column?: number) => body.current?.focusRow(row, column), []);
  useImperativeHandle(props.ref, () => ({ scrollToRow }), [scrollToRow]);

  const navigable = useMemo(() => visible.filter((c) => !isObjectIdColumn(c)), [visible]);

  // The header row is one tab stop: its last focused column, else the first; the arrows move along it.
  const [headerCursor, setHeaderCursor] = useState<number>();
  const headerStop = visible.some((c) => c.index === headerCursor) ? headerCursor : visible[0]?.index;
  const headerRow = useRef<HTMLDivElement>(null);
  // A sort loads the page again, and the header's cells go while it loads: the one sorted by takes
  // the focus back when the new page draws them, unless the focus went elsewhere meanwhile.
  const sortedFrom = useRef<{ column: number; result?: QueryResult } | undefined>(undefined);
  useLayoutEffect(() => {
    const sorted = sortedFrom.current;
    if (!sorted || sorted.result === result) return;
    const target = headerRow.current?.querySelector<HTMLElement>(`[data-header="${sorted.column}"]`);
    if (!target) return;
    sortedFrom.current = undefined;
    const active = document.activeElement;
    if (!active || active === document.body || headerRow.current?.contains(active)) target.focus();
  });
  const sortFrom = (column: GridColumn) => {
    sortedFrom.current = { column: column.index, result };
    props.onSort?.(column.name);
  };
  const moveInHeader = (position: number, key: string) => {
    const last = visible.length - 1;
    const next = key === "Home" ? 0 : key === "End" ? last : position + (key === "ArrowRight" ? 1 : -1);
    const target = next < 0 || next > last ? null : headerRow.current?.querySelector<HTMLElement>(`[data-header="${visible[next].index}"]`);
    if (!target || !scrollElement) return;
    target.focus({ preventScroll: true });
    revealSideways(scrollElement, target, headerRow.current?.querySelector(".row-number-header"));
  };
  const cursorColumn = visible.some((c) => c.index === cursor) ? cursor : undefined;

  const api = useRef<RowApi>(null as unknown as RowApi);
  api.current = {
    props,
    canEdit: (row, column) => changes?.get(row)?.kind !== "delete" && !isObjectIdColumn(column),
    edit: (row, column) => setEditing((e) => ({ row, column, turn: (e?.turn ?? 0) + 1 })),
    closeEditor: () => {
      setEditing(undefined);
      const back = returnFocus.current;
      returnFocus.current = undefined;
      if (back) focusRow(back.row, back.column);
    },
    editorKey: (e, row) => {
      if (!(e.target instanceof Element) || !e.target.closest("[data-stage-editor]")) return;
      // Space chooses in a list editor; in a text editor it is a character.
      const choosing = e.key === " " && e.target instanceof HTMLSelectElement;
      if (e.key !== "Enter" && e.key !== "Escape" && !choosing) return;
      const cell = e.target.closest<HTMLElement>("[data-col]");
      if (cell) returnFocus.current = { row, column: Number(cell.dataset.col) };
    },
    focused: (e) => {
      const target = e.target as Element;
      if (target === e.currentTarget) setCursor(undefined);
      else if (target.matches("[data-col]")) setCursor(Number((target as HTMLElement).dataset.col));
    },
    navigate: (row, column, direction, value) => {
      if (!sameCellValue(value, rows[row]?.[column.index])) props.onEdit?.(row, column.name, value);
      const deleted = (r: number) => changes?.get(r)?.kind === "delete";
      let at = navigable.findIndex((c) => c.index === column.index);
      let target = row;
      const step = direction === "up" || direction === "previous" ? -1 : 1;
      if (direction === "next" || direction === "previous") {
        at += step;
        if (at >= navigable.length) {
          at = 0;
          target += 1;
        } else if (at < 0) {
          at = navigable.length - 1;
          target -= 1;
        }
        if (target !== row) while (target >= 0 && target < rows.length && deleted(target)) target += step;
      } else {
        target += step;
        while (target >= 0 && target < rows.length && deleted(target)) target += step;
      }
      if (target < 0 || target >= rows.length || at < 0) {
        props.onSelect?.(row, false, false);
        setEditing((e) => ({ row, column: column.index, turn: (e?.turn ?? 0) + 1 }));
        return;
      }
      props.onSelect?.(target, false, false);
      scrollToRow(target);
      setEditing((e) => ({ row: target, column: navigable[at].index, turn: (e?.turn ?? 0) + 1 }));
    },
    // Shift extends the row selection; the browser's own text selection stays out of it.
    rowMouseDown: (e) => {
      if (e.shiftKey && !inControl(e.target, e.currentTarget)) e.preventDefault();
    },
    rowClick: (e, row) => {
      if (inControl(e.target, e.currentTarget)) return;
      const cell = (e.target as Element).closest<HTMLElement>("[data-col]");
      const column = cell ? columns[Number(cell.dataset.col)] : undefined;
      setEditing(undefined);
      props.onSelect?.(row, e.shiftKey, false);
      if (!cell || e.shiftKey) e.currentTarget.focus();
      if (column && editable && isDateTimeColumn(column.type) && api.current.canEdit(row, column)) {
        setEditing((prev) => ({ row, column: column.index, turn: (prev?.turn ?? 0) + 1 }));
      }
    },
    rowKey: (e, row) => {
      if (e.target instanceof Element && e.target.closest("[data-stage-editor], input, select, textarea, .cm-editor")) return;
      const cell = e.target instanceof HTMLElement ? e.target.closest<HTMLElement>("[data-col]") : null;
      // The cell cursor: a focused cell itself, not a control inside it.
      const at = cell && cell === e.target ? Number(cell.dataset.col) : undefined;
      const column = at === undefined ? undefined : columns[at];
      // Mod combinations are the page's shortcuts (Mod+Enter runs the query tab).
      if (e.ctrlKey || e.metaKey) return;
      // Alt+ArrowDown opens a date cell's options (NULL, DEFAULT, NOW(), the picker).
      const options = e.altKey && e.key === "ArrowDown" ? cell?.querySelector<HTMLSelectElement>(".datetime-control select") : null;
      if (options && at !== undefined) {
        e.preventDefault();
        openOptions(options);
        return;
      }
      if (e.key === "Enter" || e.key === "F2") {
        e.preventDefault();
        if (column && editable && api.current.canEdit(row, column)) {
          setEditing((prev) => ({ row, column: column.index, turn: (prev?.turn ?? 0) + 1 }));
          return;
        }
        if (e.key === "Enter") props.onSelect?.(row, e.shiftKey, false);
      } else if (e.key === " ") {
        e.preventDefault();
        props.onSelect?.(row, e.shiftKey, false);
      } else if (e.key === "ArrowDown" || e.key === "ArrowUp") {
        e.preventDefault();
        const target = Math.min(rows.length - 1, Math.max(0, row + (e.key === "ArrowDown" ? 1 : -1)));
        setEditing(undefined);
        props.onSelect?.(target, e.shiftKey, false);
        scrollToRow(target);
        focusRow(target, at);
      } else if ((e.key === "ArrowRight" || e.key === "ArrowLeft") && !e.altKey && !e.ctrlKey && !e.metaKey) {
        // From the row to its first cell and on along the row; left of the first cell is the row.
        e.preventDefault();
        const position = at === undefined ? -1 : visible.findIndex((c) => c.index === at);
        const next = position + (e.key === "ArrowRight" ? 1 : -1);
        if (next >= visible.length || next < -1 || !scrollElement) return;
        focusInGrid(scrollElement, row, next === -1 ? undefined : visible[next].index);
      } else if (e.key === "Escape" && at !== undefined && scrollElement) {
        e.preventDefault();
        focusInGrid(scrollElement, row);
      }
    },
  };

  const resize = (column: GridColumn, width: number | undefined) =>
    setWidths((current) => {
      const next = new Map(current);
      const key = widthKey(column.index, column.name);
      if (width === undefined) next.delete(key);
      else next.set(key, clampColumnWidth(width));
      return next;
    });

  // Copy and Paste, from the keys or from the desktop window's Edit menu (which sends the web
  // view the same editing commands), act on the focused cell or the selected rows as the context
  // menu's "Copy Cell Value", "Copy Rows As" › "Plain Text" and "Paste" do. The "before" events
  // tell the engine that the page takes the command although no text is selected.
  const frame = useRef<HTMLDivElement>(null);
  const clipboard = useRef<(e: Event) => void>(() => undefined);
  clipboard.current = (e) => {
    const at = clipboardTarget(frame.current);
    if (!at) return;
    const paste = e.type === "paste" || e.type === "beforepaste";
    const column = at.column === undefined ? undefined : columns[at.column];
    if (paste && !(column && editable && api.current.canEdit(at.row, column))) return;
    e.preventDefault();
    if (e.type === "paste") props.onAction?.("paste", at.row, at.column ?? 0);
    if (e.type !== "copy") return;
    const rowsChosen = selected.has(at.row) && selected.size > 1;
    if (at.column !== undefined && !rowsChosen) props.onAction?.("copy", at.row, at.column);
    else props.onCopy?.("Plain Text", at.row);
  };
  useEffect(() => {
    const listen = (e: Event) => clipboard.current(e);
    const kinds = ["beforecopy", "copy", "beforepaste", "paste"];
    for (const kind of kinds) document.addEventListener(kind, listen);
    return () => {
      for (const kind of kinds) document.removeEventListener(kind, listen);
    };
  }, []);

  const firstNumber = page * pageSize + 1;
  const menuRow = menu ? changes?.get(menu.row) : undefined;
  const menuColumn = menu ? columns[menu.column] : undefined;
  const filterable = props.filterable ?? true;
  const act = (action: string) => menu && props.onAction?.(action, menu.row, menu.column);

  // Without a result set the grid draws no header and no stripes, only what it lacks.
  const resultSet = (result?.columns.length ?? 0) > 0;
  const emptyText = busy ? undefined : !resultSet ? (props.emptyText ?? "No results") : rows.length === 0 ? "No rows" : undefined;

  return (
    <div className={cn("results-grid", !resultSet && !busy && "no-result-set")}>
      {busy ? (
        <div className="grid-loading">
          <LoaderCircle size={13} className="animate-spin" aria-hidden />
          Loading results…
        </div>
      ) : null}
      {emptyText ? <EmptyText className="grid-empty">{emptyText}</EmptyText> : null}
      <div className="grid-scroll" ref={setScrollElement} key={`${page}:${pageSize}`}>
        <div
          role="table"
          aria-label="Query results"
          aria-rowcount={result ? (result.total ?? rows.length) : 0}
          aria-busy={busy || undefined}
          className="grid-table"
          style={{ width: `calc(${tableWidth}px + var(--grid-end-room, 0px))` }}
        >
          <div role="rowgroup" className="grid-head">
            <div ref={headerRow} role="row" aria-rowindex={1} className="grid-header" style={{ gridTemplateColumns: template }}>
              <div role="columnheader" className="row-number-header">
                #
              </div>
              {visible.map((column, position) => (
                <HeaderCell
                  key={column.index}
                  column={column}
                  sort={props.sortColumn === column.name ? (props.sortDesc ? "descending" : "ascending") : "none"}
                  onSort={props.onSort ? () => sortFrom(column) : undefined}
                  onResize={(width) => resize(column, width)}
                  tabStop={column.index === headerStop}
                  onMove={(key) => moveInHeader(position, key)}
                  onFocused={() => setHeaderCursor(column.index)}
                />
              ))}
            </div>
          </div>
          <ContextMenu
            onOpenChange={(open) => {
              if (!open) setMenu(undefined);
            }}
          >
            <ContextMenuTrigger asChild>
              <div
                ref={frame}
                className="grid-body-frame"
                onContextMenu={(e) => {
                  const rowElement = (e.target as Element).closest<HTMLElement>("[data-row]");
                  const cell = (e.target as Element).closest<HTMLElement>("[data-col]");
                  if (!rowElement || !cell) {
                    e.preventDefault();
                    return;
                  }
                  const row = Number(rowElement.dataset.row);
                  setMenu({ row, column: Number(cell.dataset.col) });
                  props.onSelect?.(row, false, true);
                }}
              >
                <GridRows
                  ref={body}
                  scrollElement={scrollElement}
                  api={api}
                  rows={rows}
                  firstNumber={firstNumber}
                  changes={changes}
                  selected={selected}
                  columns={visible}
                  template={template}
                  editing={editing}
                  editable={editable}
                  cursorColumn={cursorColumn}
                />
              </div>
            </ContextMenuTrigger>
            {menu && menuColumn ? (
              <ContextMenuContent onCloseAutoFocus={(e) => e.preventDefault()}>
                <ContextMenuItem shortcut="⌘ R" onSelect={() => act("refresh")}>
                  Refresh
                </ContextMenuItem>
                <ContextMenuSeparator />
                <ContextMenuItem shortcut="⌘ V" disabled={!editable} onSelect={() => act("paste")}>
                  Paste
                </ContextMenuItem>
                <ContextMenuItem disabled={!editable} onSelect={() => act("add")}>
                  Add Row
                </ContextMenuItem>
                <ContextMenuItem disabled={!editable} onSelect={() => act("duplicate")}>
                  Duplicate
                </ContextMenuItem>
                <ContextMenuSeparator />
                <ContextMenuSub>
                  <ContextMenuSubTrigger>Set Value</ContextMenuSubTrigger>
                  <ContextMenuSubContent sideOffset={3}>
                    <ContextMenuItem disabled={!editable || !menuColumn.nullable} onSelect={() => act("null")}>
                      NULL
                    </ContextMenuItem>
                    <ContextMenuItem disabled={!editable} onSelect={() => act("empty")}>
                      Empty string
                    </ContextMenuItem>
                  </ContextMenuSubContent>
                </ContextMenuSub>
                <ContextMenuSeparator />
                <ContextMenuItem shortcut="⌘ C" onSelect={() => act("copy")}>
                  Copy Cell Value
                </ContextMenuItem>
                <ContextMenuItem onSelect={() => act("copyColumn")}>Copy All Column Values</ContextMenuItem>
                <ContextMenuSub>
                  <ContextMenuSubTrigger>Copy Rows As</ContextMenuSubTrigger>
                  <ContextMenuSubContent sideOffset={3}>
                    {copyRowFormats.map((format) => (
                      <ContextMenuItem key={format} onSelect={() => props.onCopy?.(format, menu.row)}>
                        {format}
                      </ContextMenuItem>
                    ))}
                  </ContextMenuSubContent>
                </ContextMenuSub>
                <ContextMenuSeparator />
                <ContextMenuSub>
                  <ContextMenuSubTrigger>Quick Filter</ContextMenuSubTrigger>
                  <ContextMenuSubContent sideOffset={3}>
                    <ContextMenuItem disabled={!filterable} onSelect={() => act("filterEqual")}>
                      Equals this value
                    </ContextMenuItem>
                    <ContextMenuItem disabled={!filterable} onSelect={() => act("filterNotEqual")}>
                      Does not equal this value
                    </ContextMenuItem>
                  </ContextMenuSubContent>
                </ContextMenuSub>
                {isDesktopPointer() ? (
                  <ContextMenuItem onSelect={() => act("export")}>Export current page…</ContextMenuItem>
                ) : null}
                <ContextMenuSeparator />
                <ContextMenuItem shortcut="⌘ ⌫" disabled={!editable} onSelect={() => act("delete")}>
                  Delete Row
                </ContextMenuItem>
                {menuRow ? <ContextMenuItem onSelect={() => act("revert")}>Discard row changes</ContextMenuItem> : null}
              </ContextMenuContent>
            ) : null}
          </ContextMenu>
        </div>
      </div>
    </div>
  );
}
