import type { BackupDialogProps } from "../export/BackupDialog";
import type { McpDialogProps } from "../settings/McpDialog";
import type { SettingsDialogProps } from "../settings/SettingsDialog";
import type { TableToolsDialogProps } from "../tables/TableToolsDialog";
import type { ProcessesDialogProps } from "../tools/ProcessesDialog";
import type { ToolsDialogProps } from "../tools/ToolsDialog";
import { lazyDialog } from "./lazyDialog";

// The workspace's dialogs, kept out of the page's main script: they load once the page is idle
// after its first frame, or when first asked for.
const whenOpen = (props: { open: boolean }) => props.open;
const always = () => true;

export const SettingsDialog = lazyDialog<SettingsDialogProps>(() => import("../settings/SettingsDialog").then((m) => m.SettingsDialog), whenOpen);
export const McpDialog = lazyDialog<McpDialogProps>(() => import("../settings/McpDialog").then((m) => m.McpDialog), whenOpen);
export const ProcessesDialog = lazyDialog<ProcessesDialogProps>(() => import("../tools/ProcessesDialog").then((m) => m.ProcessesDialog), whenOpen);
export const BackupDialog = lazyDialog<BackupDialogProps>(() => import("../export/BackupDialog").then((m) => m.BackupDialog), whenOpen);
export const ToolsDialog = lazyDialog<ToolsDialogProps>(() => import("../tools/ToolsDialog").then((m) => m.ToolsDialog), always);
export const TableToolsDialog = lazyDialog<TableToolsDialogProps>(() => import("../tables/TableToolsDialog").then((m) => m.TableToolsDialog), always);

const all = [SettingsDialog, McpDialog, ProcessesDialog, BackupDialog, ToolsDialog, TableToolsDialog];

/** Loads every dialog's module once the page has drawn its first frame and is idle. */
export function prefetchDialogsWhenIdle(): () => void {
  let idle: number | undefined;
  let timer: ReturnType<typeof setTimeout> | undefined;
  const frame = requestAnimationFrame(() => {
    const load = () => void Promise.all(all.map((dialog) => dialog.prefetch()));
    if (typeof requestIdleCallback === "function") idle = requestIdleCallback(load, { timeout: 2000 });
    else timer = setTimeout(load, 200);
  });
  return () => {
    cancelAnimationFrame(frame);
    if (idle !== undefined) cancelIdleCallback(idle);
    clearTimeout(timer);
  };
}
