import { ArrowDown, ArrowUp, ArrowUpDown } from "lucide-react";
import { useRef, type PointerEvent } from "react";
import { cn } from "../ui";
import type { Column } from "../lib/records";

export interface HeaderColumn extends Column {
  /** Position among the result's columns. */
  index: number;
  width: number;
}

interface HeaderCellProps {
  column: HeaderColumn;
  sort: "ascending" | "descending" | "none";
  onSort?: () => void;
  onResize: (width: number | undefined) => void;
  /** Holds the header row's one tab stop. */
  tabStop: boolean;
  /** ArrowLeft, ArrowRight, Home or End on the header cell. */
  onMove: (key: string) => void;
  onFocused: () => void;
}

/**
 * A column's header. The cell itself takes the focus: Enter or Space sorts, ArrowLeft and
 * ArrowRight move to the neighbouring columns, ArrowDown goes to the column's resize handle, where
 * ArrowLeft and ArrowRight change the width and ArrowUp or Escape come back.
 */
export function HeaderCell({ column, sort, onSort, onResize, tabStop, onMove, onFocused }: HeaderCellProps) {
  const drag = useRef<{ x: number; width: number } | undefined>(undefined);
  const cell = useRef<HTMLDivElement>(null);
  const handle = useRef<HTMLDivElement>(null);
  const Icon = sort === "ascending" ? ArrowUp : sort === "descending" ? ArrowDown : ArrowUpDown;
  return (
    <div
      ref={cell}
      role="columnheader"
      aria-label={column.name}
      aria-sort={sort}
      className="grid-header-cell"
      data-header={column.index}
      tabIndex={tabStop ? 0 : -1}
      onFocus={onFocused}
      onKeyDown={(e) => {
        if (e.target !== e.currentTarget || e.altKey || e.ctrlKey || e.metaKey) return;
        if (e.key === "ArrowLeft" || e.key === "ArrowRight" || e.key === "Home" || e.key === "End") {
          e.preventDefault();
          onMove(e.key);
        } else if (e.key === "ArrowDown") {
          e.preventDefault();
          handle.current?.focus();
        } else if ((e.key === "Enter" || e.key === " ") && onSort) {
          e.preventDefault();
          onSort();
        }
      }}
    >
      <button type="button" className="sort-button" tabIndex={-1} disabled={!onSort} onClick={() => onSort?.()}>
        <span className="header-name">{column.name}</span>
        <Icon size={11} className={cn("sort-icon", sort === "none" && "sort-hint")} aria-hidden />
      </button>
      <div
        ref={handle}
        role="separator"
        aria-label={`Resize ${column.name} column`}
        aria-orientation="vertical"
        aria-valuemin={60}
        aria-valuemax={1600}
        aria-valuenow={column.width}
        tabIndex={-1}
        className="resize-handle"
        onClick={(e) => e.stopPropagation()}
        onDoubleClick={(e) => {
          e.stopPropagation();
          onResize(undefined);
        }}
        onPointerDown={(e: PointerEvent<HTMLDivElement>) => {
          if (e.button !== 0) return;
          e.preventDefault();
          e.currentTarget.setPointerCapture(e.pointerId);
          drag.current = { x: e.clientX, width: column.width };
        }}
        onPointerMove={(e) => {
          if (!drag.current) return;
          onResize(drag.current.width + e.clientX - drag.current.x);
        }}
        onPointerUp={(e) => {
          drag.current = undefined;
          if (e.currentTarget.hasPointerCapture(e.pointerId)) e.currentTarget.releasePointerCapture(e.pointerId);
        }}
        onKeyDown={(e) => {
          e.stopPropagation();
          if (e.key === "ArrowUp" || e.key === "Escape") {
            e.preventDefault();
            cell.current?.focus();
            return;
          }
          if (e.key !== "ArrowRight" && e.key !== "ArrowLeft") return;
          e.preventDefault();
          const step = e.shiftKey ? 50 : 10;
          onResize(column.width + (e.key === "ArrowRight" ? step : -step));
        }}
      />
    </div>
  );
}
