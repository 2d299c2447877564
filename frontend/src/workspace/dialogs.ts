import { useCallback, useRef, useState } from "react";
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

export interface WorkspaceDialogs {
  dialog: WorkspaceDialog;
  /** Shows the dialog, unless a running commit keeps its review in front. */
  open: (next: WorkspaceDialog) => void;
  /** Closes the dialog when it is still the one shown. */
  close: (kind: DialogKind) => void;
  /** An open-change handler for a dialog that carries nothing but its kind. */
  openChange: (kind: SimpleDialogKind) => (open: boolean) => void;
  /** Closes what goes with the connection. */
  disconnected: () => void;
  /** A commit runs (reported by the change review). */
  commitBusy: boolean;
  setCommitBusy: (busy: boolean) => void;
}

export type SimpleDialogKind = "settings" | "mcp" | "processes" | "backup" | "discard" | "close" | "columns";

/** The workspace's one dialog and the commit that may hold it. */
export function useWorkspaceDialogs(): WorkspaceDialogs {
  const [dialog, setDialog] = useState<WorkspaceDialog>(noDialog);
  const [commitBusy, setCommitBusy] = useState(false);
  const busy = useRef(commitBusy);
  busy.current = commitBusy;
  const open = useCallback((next: WorkspaceDialog) => setDialog((shown) => (shown.kind === "review" && busy.current ? shown : next)), []);
  const close = useCallback((kind: DialogKind) => setDialog((shown) => (shown.kind === kind ? noDialog : shown)), []);
  const openChange = useCallback((kind: SimpleDialogKind) => (shown: boolean) => (shown ? open({ kind }) : close(kind)), [open, close]);
  const disconnected = useCallback(() => setDialog(afterDisconnect), []);
  return { dialog, open, close, openChange, disconnected, commitBusy, setCommitBusy };
}
