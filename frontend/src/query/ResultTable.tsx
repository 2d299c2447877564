import { displayText } from "../lib/helpers";
import type { QueryResult } from "../lib/records";
import { cn } from "../ui";

export interface ResultTableProps {
  result?: QueryResult;
  busy: boolean;
  page: number;
  pageSize: number;
  selectedRow?: number;
  selection: readonly number[];
  onSelect: (row: number, extend: boolean, keepIfSelected: boolean) => void;
  onAction: (action: string, row: number, columnIndex: number) => void;
}

/** A plain table of one result page. */
export function ResultTable({ result, busy, page, pageSize, selection, onSelect }: ResultTableProps) {
  if (!result || result.columns.length === 0) return <div className="query-results" />;
  return (
    <div className="query-results">
      <div role="table" aria-label="Query results" aria-busy={busy} aria-rowcount={result.total >= 0 ? result.total : result.rows.length}>
        <div role="row" className="result-row result-head">
          <div role="columnheader">#</div>
          {result.columns.map((column) => (
            <div key={column.name} role="columnheader" aria-label={column.name}>
              {column.name}
            </div>
          ))}
        </div>
        {result.rows.map((row, index) => (
          <div
            key={index}
            role="row"
            aria-selected={selection.includes(index)}
            className={cn("result-row", selection.includes(index) && "selected")}
            onClick={(event) => onSelect(index, event.shiftKey, false)}
          >
            <div role="cell" className="row-number">
              {page * pageSize + index + 1}
            </div>
            {row.map((value, column) => (
              <div key={column} role="cell" title={displayText(value)}>
                {displayText(value)}
              </div>
            ))}
          </div>
        ))}
      </div>
    </div>
  );
}
