import { ArrowUpRight, Copy, Eye, Search, SlidersHorizontal, X } from "lucide-react";
import { useLayoutEffect, useRef, useState } from "react";
import { CellEditor } from "../grid/CellEditor";
import { ColumnTypeIcon } from "../grid/ColumnTypeIcon";
import { shownText } from "../grid/values";
import { displayText } from "../lib/helpers";
import type { Column } from "../lib/records";
import { Button, cn, EmptyText } from "../ui";
import type { DisplayRow } from "./edits";

export interface RowDetailsProps {
  columns: readonly Column[];
  row?: DisplayRow;
  /** The row's number on the page, from 1. */
  number: number;
  editable: boolean;
  onEdit: (column: string, value: unknown) => void;
  onCopy: (text: string) => void;
  onClose: () => void;
}

export function RowDetails({ columns, row, number, editable, onEdit, onCopy, onClose }: RowDetailsProps) {
  const [search, setSearch] = useState("");
  // A field's editor starts afresh with each new value: the field committed with Enter keeps the focus.
  const refocus = useRef<string | undefined>(undefined);
  const fieldList = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    const name = refocus.current;
    refocus.current = undefined;
    if (name === undefined || (document.activeElement && document.activeElement !== document.body)) return;
    const field = [...(fieldList.current?.querySelectorAll<HTMLElement>(".inspector-field") ?? [])].find((el) => el.dataset.field === name);
    field?.querySelector<HTMLElement>("[data-stage-editor]")?.focus();
  });
  const deleted = row?.change?.kind === "delete";
  const needle = search.toLowerCase();
  return (
    <aside className="row-inspector" aria-label="Row details">
      <div className="inspector-heading">
        <SlidersHorizontal size={13} aria-hidden />
        <h2>Row details</h2>
        <span className="spacer" />
        <Button variant="ghost" size="icon" aria-label="Close row inspector" onClick={onClose}>
          <X />
        </Button>
      </div>
      {row ? (
        <>
          <label className="inspector-search">
            <Search size={12} aria-hidden />
            <input
              aria-label="Search row fields"
              placeholder="Search fields…"
              value={search}
              onChange={(e) => setSearch(e.target.value)}
            />
          </label>
          <div className="inspector-row-label">
            <span>ROW {number}</span>
            <span>{columns.length} fields</span>
          </div>
          <div className="inspector-fields" ref={fieldList}>
            {columns.map((column, index) => {
              if (!column.name.toLowerCase().includes(needle)) return null;
              const value = row.values[index];
              const edited =
                row.change?.kind === "update" && Object.hasOwn(row.change.values, column.name);
              return (
                <div
                  key={column.name}
                  data-field={column.name}
                  className={cn("inspector-field", edited && "edited", deleted && "deleted")}
                >
                  <div className="inspector-field-label">
                    <ColumnTypeIcon column={column} />
                    <span className="inspector-field-name">{column.name}</span>
                    <span className="spacer" />
                    {editable && column.nullable ? (
                      <button
                        type="button"
                        className="inspector-null"
                        aria-label={`Set ${column.name} to NULL`}
                        disabled={deleted}
                        onClick={() => onEdit(column.name, null)}
                      >
                        NULL
                      </button>
                    ) : null}
                    <Button
                      variant="ghost"
                      size="icon"
                      className="inspector-copy"
                      aria-label={`Copy ${column.name}`}
                      onClick={() => onCopy(shownText(value, column.type))}
                    >
                      <Copy />
                    </Button>
                  </div>
                  <div className="inspector-value">
                    <CellEditor
                      key={`${row.id}:${displayText(value)}`}
                      column={column}
                      value={value}
                      disabled={!editable || deleted}
                      onChange={(next) => {
                        const focused = document.activeElement?.closest<HTMLElement>(".inspector-field");
                        if (focused?.dataset.field === column.name) refocus.current = column.name;
                        onEdit(column.name, next);
                      }}
                    />
                  </div>
                </div>
              );
            })}
          </div>
        </>
      ) : (
        <EmptyText className="inspector-empty">
          <ArrowUpRight size={14} aria-hidden />
          <span>No row selected</span>
        </EmptyText>
      )}
      <div className="inspector-footer">
        <Eye size={12} aria-hidden />
        {editable ? "Edits are staged until Commit" : "Read-only query or view"}
      </div>
    </aside>
  );
}
