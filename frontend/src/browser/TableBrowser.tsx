import type { Connection } from "../lib/connection";
import type { Column, Filter, TableRecord } from "../lib/records";
import type { ExportTarget } from "../export/ExportDialog";
import { EmptyText } from "../ui";
import type { StagedChangeStore } from "./stagedChanges";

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

export interface TableBrowserProps {
  connection: Connection;
  schema: string;
  /** The current table; none while no table is open. */
  table: TableRecord | undefined;
  /** The schema's tables (a multi-table export takes them). */
  tables: TableRecord[];
  columns: Column[];
  columnsLoaded: boolean;
  /** The connection may change data; the browser adds its own conditions for the grid. */
  connectionEditable: boolean;
  commitBusy: boolean;
  store: StagedChangeStore;
  browse: BrowseState;
  onBrowseChange: (next: BrowseState) => void;
  viewMode: TableViewMode;
  onViewModeChange: (mode: TableViewMode) => void;
  /** Each growth of either counter loads the data again; the refresh counter also the metadata. */
  refresh: number;
  reload: number;
  onRefresh: () => void;
  /** The table area's error text ("" for none) and its setter. */
  error: string;
  onError: (message: string) => void;
  inspectorOpen: boolean;
  onInspectorOpenChange: (open: boolean) => void;
  columnChooserOpen: boolean;
  onColumnChooserOpenChange: (open: boolean) => void;
  /** Grows on Mod+Backspace: stage the deletion of the selected rows. */
  deleteRequest: number;
  /** Opens the change review, with commit intent or not. */
  onReview: (commit: boolean) => void;
  onExport: (target: ExportTarget) => void;
  /** Copies through the workspace, which shows the toast. */
  onCopy: (text: string) => void;
  readClipboard: () => Promise<string>;
  onToast: (message: string) => void;
}

/** The table area: one page of the current table, its filters, sorting, inspector and staging. */
export function TableBrowser({ table, error, onError }: TableBrowserProps) {
  return (
    <div className="table-area">
      <section className="table-main">
        <h2 className="sr-only">{table?.name || "Database"}</h2>
        {error ? (
          <div className="error-banner" role="alert">
            <strong>Couldn’t complete the request</strong>
            <span>{error}</span>
            <button type="button" onClick={() => onError("")}>
              Dismiss error
            </button>
          </div>
        ) : null}
        <EmptyText>{table ? table.name : "No table selected"}</EmptyText>
      </section>
    </div>
  );
}
