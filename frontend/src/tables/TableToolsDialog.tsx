import { UnbuiltDialog } from "../app/Unbuilt";
import type { Connection } from "../lib/connection";
import type { TableRecord } from "../lib/records";

export interface TableTool {
  action: string;
  table: string;
  isView: boolean;
}

export interface TableToolsDialogProps {
  tool: TableTool;
  connection: Connection;
  schema: string;
  tables: TableRecord[];
  onClose: () => void;
  onOpenQuery: (sql: string, execute: boolean) => void;
  onCopy: (text: string) => void;
}

/** Overview, relationships, clone, new table or view, scripts and imports of one table. */
export function TableToolsDialog({ onClose }: TableToolsDialogProps) {
  return <UnbuiltDialog open onOpenChange={(open) => !open && onClose()} title="Table action" />;
}
