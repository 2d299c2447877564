import { useEffect, useRef } from "react";
import type { StagedChange, StagedChangeStore } from "../browser/stagedChanges";
import { ConnectionArchiveDialog } from "../connections/ConnectionArchiveDialog";
import { ConnectionManager, type ManagerAction } from "../connections/ConnectionManager";
import { ExportDialog } from "../export/ExportDialog";
import type { Connection } from "../lib/connection";
import { isDesktopPointer, isDesktopShell } from "../lib/helpers";
import type { TableRecord } from "../lib/records";
import type { OpenQueryOptions } from "../query/records";
import { ChangeReviewDialog } from "../review/ChangeReviewDialog";
import { Toast } from "../ui";
import { CloseWorkspaceConfirm, DiscardConfirm } from "./Confirmations";
import type { ConnectionState } from "./connectionState";
import { dialogOf, type WorkspaceDialogs } from "./dialogs";
import { BackupDialog, McpDialog, prefetchDialogsWhenIdle, ProcessesDialog, SettingsDialog, TableToolsDialog, ToolsDialog } from "./lazyDialogs";

export interface ManagerState {
  open: boolean;
  action?: ManagerAction;
}

export interface WorkspaceOverlaysProps {
  connection: ConnectionState;
  dialogs: WorkspaceDialogs;
  manager: ManagerState;
  /** The connection manager fills the window, opened or required. */
  managerShown: boolean;
  onManagerChange: (open: boolean) => void;
  onConnect: (record: Connection) => void;
  store: StagedChangeStore;
  /** The staged changes of every connection, and of the current one. */
  allChanges: readonly StagedChange[];
  changesHere: StagedChange[];
  commitRequest: number;
  schema: string;
  tables: TableRecord[];
  onOpenQuery: (sql?: string, execute?: boolean, options?: OpenQueryOptions) => void;
  onOpenTable: (name: string) => void;
  onCopy: (text: string) => void;
  onExecuted: (keys: string[], failure?: string) => void;
  onDiscardAndClose: () => void;
  toast: { message: string; dismiss: () => void };
}

/** Every dialog of the workspace, the connection manager and the toast. */
export function WorkspaceOverlays(props: WorkspaceOverlaysProps) {
  const { connection, dialogs, store, changesHere } = props;
  const { dialog, open, close, openChange } = dialogs;
  const { current, currentId, workspaceOpen, editable } = connection;
  const review = dialogOf(dialog, "review");
  // The review keeps its intent while it closes.
  const reviewCommit = useRef(false);
  if (review) reviewCommit.current = review.commit;
  useEffect(() => prefetchDialogsWhenIdle(), []);
  const exportTarget = dialogOf(dialog, "export")?.target;
  const tools = dialogOf(dialog, "tools");
  const tableTool = dialogOf(dialog, "tableTool");
  const dropConnectionChanges = () => store.set((list) => list.filter((change) => change.connectionId !== currentId));
  const dropChange = (key: string) => store.set((list) => list.filter((change) => change.key !== key));

  return (
    <>
      <ConnectionManager
        open={props.managerShown}
        onOpenChange={props.onManagerChange}
        connections={connection.connections}
        onRefresh={() => connection.load(false)}
        onConnect={props.onConnect}
        activeId={workspaceOpen ? currentId : ""}
        initialAction={props.manager.action}
        required={connection.closed || !current}
        loadError={connection.loadError}
      />
      {dialog.kind === "import" && isDesktopPointer() ? (
        <ConnectionArchiveDialog
          mode="import"
          onClose={() => close("import")}
          connections={connection.connections}
          onImported={() => void connection.load(false).catch(() => undefined)}
        />
      ) : null}
      <SettingsDialog
        open={dialog.kind === "settings"}
        onOpenChange={openChange("settings")}
        onViewStash={workspaceOpen ? () => open({ kind: "tools", tool: "stash" }) : undefined}
      />
      {isDesktopShell() ? <McpDialog open={dialog.kind === "mcp"} onOpenChange={openChange("mcp")} /> : null}
      {current && workspaceOpen ? (
        <>
          <ProcessesDialog open={dialog.kind === "processes"} onOpenChange={openChange("processes")} connection={current} />
          {tools ? (
            <ToolsDialog
              kind={tools.tool}
              onClose={() => close("tools")}
              connection={current}
              schema={props.schema}
              tables={props.tables}
              onOpenQuery={props.onOpenQuery}
              onOpenTable={props.onOpenTable}
            />
          ) : null}
          {tableTool ? (
            <TableToolsDialog
              tool={tableTool.tool}
              connection={current}
              schema={props.schema}
              tables={props.tables}
              onClose={() => close("tableTool")}
              onOpenQuery={props.onOpenQuery}
              onCopy={props.onCopy}
            />
          ) : null}
          {isDesktopPointer() ? <BackupDialog open={dialog.kind === "backup"} onOpenChange={openChange("backup")} connection={current} /> : null}
          <ChangeReviewDialog
            editable={editable}
            open={review !== undefined}
            onOpenChange={(shown) => (shown ? open({ kind: "review", commit: reviewCommit.current }) : close("review"))}
            commitIntent={reviewCommit.current}
            commitRequest={props.commitRequest}
            changes={changesHere}
            connectionId={currentId}
            engine={current.driver}
            onDiscard={dropChange}
            onDiscardAll={dropConnectionChanges}
            onExecuted={props.onExecuted}
            onBusyChange={dialogs.setCommitBusy}
          />
          <DiscardConfirm
            open={dialog.kind === "discard"}
            count={changesHere.length}
            onKeep={() => close("discard")}
            onDiscard={() => {
              dropConnectionChanges();
              close("discard");
            }}
          />
        </>
      ) : null}
      {exportTarget && isDesktopPointer() ? <ExportDialog {...exportTarget} open onOpenChange={(shown) => !shown && close("export")} /> : null}
      <CloseWorkspaceConfirm open={dialog.kind === "close"} count={props.allChanges.length} onKeep={() => close("close")} onDiscard={props.onDiscardAndClose} />
      <Toast message={props.toast.message} onDismiss={props.toast.dismiss} />
    </>
  );
}
