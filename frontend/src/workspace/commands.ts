import { useEffect, useRef } from "react";
import { changesOf, type StagedChangeStore } from "../browser/stagedChanges";
import type { ManagerAction } from "../connections/ConnectionManager";
import type { TableRecord } from "../lib/records";
import { isDesktopPointer } from "../lib/helpers";
import { isView } from "../sidebar/sidebarStore";
import type { WorkspaceDialog } from "./dialogs";
import { afterDialogsShown } from "./lazyDialog";
import { bubbleShortcut, captureShortcut, focusPlace, type Shortcut } from "./shortcuts";

/** What the menus and keys read and do; given anew on every render. */
export interface WorkspaceCommands {
  workspaceOpen: boolean;
  managerOpen: boolean;
  /** The connection manager fills the window, opened or required. */
  managerShown: boolean;
  viewKind: "table" | "query";
  editable: boolean;
  commitBusy: boolean;
  currentId: string;
  currentTable: TableRecord | undefined;
  store: StagedChangeStore;
  openManager: (action?: ManagerAction) => void;
  openDialog: (dialog: WorkspaceDialog) => void;
  /** Opens the change review and asks it to commit at once. */
  requestCommit: () => void;
  requestDelete: () => void;
  reconnect: () => void;
  reloadTable: () => void;
  disconnect: () => void;
  closeOrQuit: (quit: boolean) => void;
  toast: (message: string) => void;
}

/** Any dialog other than the change review, which Mod+S may commit from. */
function otherDialogOpen(managerOpen: boolean): boolean {
  if (managerOpen) return true;
  return [...document.querySelectorAll('[role="dialog"], [role="alertdialog"]')].some((el) => !el.classList.contains("changes-dialog"));
}

const runTab = (detail?: string) => window.dispatchEvent(new CustomEvent("tessary:run", detail ? { detail } : undefined));

/** The menu and tools actions that need an open workspace. */
function workspaceAction(c: WorkspaceCommands, name: string) {
  switch (name) {
    case "new":
    case "edit":
      c.openManager(name);
      return;
    case "open":
    case "database":
      c.openManager();
      return;
    case "settings":
      c.openDialog({ kind: "settings" });
      return;
  }
  // Nothing acts on the workspace behind the connection manager.
  if (!c.workspaceOpen || c.managerShown) return;
  switch (name) {
    case "reconnect":
      c.reconnect();
      return;
    case "reload":
      if (c.viewKind === "table") c.reloadTable();
      return;
    case "reload-tab":
      if (c.viewKind === "table") c.reloadTable();
      else runTab();
      return;
    case "run":
    case "run-all":
      runTab(name);
      return;
    case "disconnect":
      c.disconnect();
      return;
    case "processes":
      c.openDialog({ kind: "processes" });
      return;
    case "diagram": {
      const entry = c.currentTable;
      if (entry) c.openDialog({ kind: "tableTool", tool: { action: "diagram", table: entry.name, isView: isView(entry) } });
      return;
    }
    case "users":
    case "search":
    case "stash":
      c.openDialog({ kind: "tools", tool: name });
      return;
    case "backup":
      if (isDesktopPointer()) c.openDialog({ kind: "backup" });
      return;
  }
}

function menuAction(c: WorkspaceCommands, action: string) {
  if (action === "open") c.openManager();
  else if (action === "import") {
    if (isDesktopPointer()) c.openDialog({ kind: "import" });
  } else if (action === "close" || action === "quit") c.closeOrQuit(action === "quit");
  else {
    const scoped = /^(?:connection|tools):(.*)$/.exec(action);
    if (scoped) workspaceAction(c, scoped[1]);
  }
}

function shortcut(latest: { current: WorkspaceCommands }, name: Shortcut, event: KeyboardEvent) {
  const c = latest.current;
  // Behind the connection manager the keys keep their default handling but change nothing.
  if (c.managerShown && (name === "commit" || name === "undo" || name === "delete-rows")) {
    if (name === "commit") event.preventDefault();
    return;
  }
  switch (name) {
    case "reload":
    case "reconnect":
    case "reload-tab":
    case "processes":
    case "disconnect":
      event.preventDefault();
      workspaceAction(c, name);
      return;
    case "settings":
      event.preventDefault();
      c.openDialog({ kind: "settings" });
      return;
    case "connections":
      event.preventDefault();
      c.openManager();
      return;
    case "commit": {
      event.preventDefault();
      if (event.repeat || otherDialogOpen(c.managerOpen) || !c.workspaceOpen || c.commitBusy) return;
      // An open cell editor stages its value when it loses the focus, before the review opens.
      (document.activeElement as HTMLElement | null)?.blur?.();
      setTimeout(() => {
        const now = latest.current;
        if (changesOf(now.store.changes, now.currentId).length === 0) return;
        if (!now.editable) {
          now.toast("Unlock editing before committing changes");
          return;
        }
        now.requestCommit();
      }, 0);
      return;
    }
    case "undo": {
      const place = focusPlace(document.activeElement);
      if (place !== "other" && place !== "cell-editor") return;
      if (c.commitBusy) return;
      event.preventDefault();
      if (c.store.undo()) c.toast("Undid staged change");
      return;
    }
    case "find": {
      const search = document.querySelector<HTMLInputElement>('input[aria-label="Search tables"]');
      if (!search || focusPlace(document.activeElement) === "code" || otherDialogOpen(c.managerOpen)) return;
      event.preventDefault();
      search.focus();
      search.select();
      return;
    }
    case "delete-rows": {
      const place = focusPlace(document.activeElement);
      if (place === "code" || place === "field") return;
      if (!c.workspaceOpen || c.viewKind !== "table") return;
      event.preventDefault();
      c.requestDelete();
      return;
    }
  }
}

/** The native menus' actions and the workspace's keys, heard once for the screen's life. */
export function useWorkspaceCommands(commands: WorkspaceCommands): void {
  const latest = useRef(commands);
  latest.current = commands;

  useEffect(() => {
    // While a dialog asked for is still loading, an action waits until it is shown, as if it had
    // been there at once; its key's own handling is held back meanwhile.
    const whenShown = (event: Event | undefined, act: () => void) => {
      if (!afterDialogsShown(act)) event?.preventDefault();
    };
    const onFile = (event: Event) => {
      const detail = (event as CustomEvent<unknown>).detail;
      if (typeof detail === "string") whenShown(undefined, () => menuAction(latest.current, detail));
    };
    const onCapture = (event: KeyboardEvent) => {
      const name = captureShortcut(event);
      if (name) whenShown(event, () => shortcut(latest, name, event));
    };
    const onBubble = (event: KeyboardEvent) => {
      if (event.defaultPrevented) return;
      const name = bubbleShortcut(event);
      if (name) whenShown(event, () => shortcut(latest, name, event));
    };
    window.addEventListener("tessary:file", onFile);
    window.addEventListener("keydown", onCapture, true);
    window.addEventListener("keydown", onBubble);
    return () => {
      window.removeEventListener("tessary:file", onFile);
      window.removeEventListener("keydown", onCapture, true);
      window.removeEventListener("keydown", onBubble);
    };
  }, []);
}
