import { Check, Plus, X } from "lucide-react";
import type { Column, Filter } from "../lib/records";
import { Button, SelectList } from "../ui";

export const filterOperators = ["=", "!=", "contains", "starts with", ">", "<", ">=", "<=", "is null", "is not null"];

export interface FilterPanelProps {
  columns: readonly Column[];
  drafts: readonly Filter[];
  onDraftsChange: (drafts: Filter[]) => void;
  /** Applies a copy of the drafts and goes to the first page. */
  onApply: () => void;
  /** Removing the only draft filter also clears the applied ones. */
  onRemoveLast: () => void;
  onClear: () => void;
}

export function FilterPanel({ columns, drafts, onDraftsChange, onApply, onRemoveLast, onClear }: FilterPanelProps) {
  const update = (index: number, patch: Partial<Filter>) =>
    onDraftsChange(drafts.map((f, i) => (i === index ? { ...f, ...patch } : f)));
  const add = () => onDraftsChange([...drafts, { column: columns[0]?.name ?? "", operator: "=", value: "" }]);
  return (
    <div className="filter-panel">
      {drafts.map((filter, index) => {
        const n = index + 1;
        return (
          <div className="filter-row" key={index}>
            <span className="filter-conjunction">{index === 0 ? "WHERE" : "AND"}</span>
            <SelectList
              aria-label={`Filter column ${n}`}
              value={filter.column}
              onChange={(e) => update(index, { column: e.target.value })}
            >
              {columns.map((c) => (
                <option key={c.name} value={c.name}>
                  {c.name}
                </option>
              ))}
            </SelectList>
            <SelectList
              aria-label={`Filter operator ${n}`}
              value={filter.operator}
              onChange={(e) => update(index, { operator: e.target.value })}
            >
              {filterOperators.map((op) => (
                <option key={op} value={op}>
                  {op}
                </option>
              ))}
            </SelectList>
            <input
              className="filter-value"
              aria-label={`Filter value ${n}`}
              placeholder="Enter a value…"
              disabled={filter.operator.includes("null")}
              value={filter.value}
              onChange={(e) => update(index, { value: e.target.value })}
              onKeyDown={(e) => {
                if (e.key === "Enter") {
                  e.preventDefault();
                  onApply();
                }
              }}
            />
            <Button
              variant="ghost"
              size="icon"
              aria-label={`Remove filter ${n}`}
              onClick={() => (drafts.length === 1 ? onRemoveLast() : onDraftsChange(drafts.filter((_, i) => i !== index)))}
            >
              <X />
            </Button>
          </div>
        );
      })}
      <div className="filter-actions">
        <Button variant="ghost" size="sm" onClick={add}>
          <Plus /> Add filter
        </Button>
        {drafts.length ? (
          <>
            <Button variant="ghost" size="sm" onClick={onApply}>
              <Check /> Apply filters
            </Button>
            <Button variant="ghost" size="sm" onClick={onClear}>
              Clear all
            </Button>
          </>
        ) : null}
      </div>
    </div>
  );
}
