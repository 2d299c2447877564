import type { ExportTarget } from "../export/ExportDialog";
import type { TableTool } from "../tables/TableToolsDialog";
import type { ToolKind } from "../tools/ToolsDialog";

/** The one dialog the workspace shows over its screen; the connection manager is a screen of its own. */
export type WorkspaceDialog =
  | { kind: "none" }
  | { kind: "import" }
  | { kind: "processes" }
  | { kind: "settings" }
  | { kind: "mcp" }
  | { kind: "backup" }
  | { kind: "export"; target: ExportTarget }
  | { kind: "tools"; tool: ToolKind }
  | { kind: "tableTool"; tool: TableTool }
  | { kind: "review"; commit: boolean }
  | { kind: "discard" }
  | { kind: "close" }
  | { kind: "columns" };

export type DialogKind = WorkspaceDialog["kind"];

export const noDialog: WorkspaceDialog = { kind: "none" };

/** The dialog when it is of the kind asked for. */
export function dialogOf<K extends DialogKind>(dialog: WorkspaceDialog, kind: K): Extract<WorkspaceDialog, { kind: K }> | undefined {
  return dialog.kind === kind ? (dialog as Extract<WorkspaceDialog, { kind: K }>) : undefined;
}

// These act on the open connection and go with it.
const connectionDialogs = new Set<DialogKind>(["processes", "tools", "tableTool", "review", "columns", "backup", "discard"]);

/** What stays open after a disconnect. */
export function afterDisconnect(dialog: WorkspaceDialog): WorkspaceDialog {
  return connectionDialogs.has(dialog.kind) ? noDialog : dialog;
}
