import { UnbuiltDialog } from "../app/Unbuilt";
import type { Column, QueryResult, TableRecord } from "../lib/records";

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

export function ExportDialog({ open, onOpenChange }: ExportDialogProps) {
  return <UnbuiltDialog open={open} onOpenChange={onOpenChange} title="Export" />;
}
