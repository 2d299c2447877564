import { PanelLeftClose, PanelLeftOpen, PanelRight } from "lucide-react";
import { useCallback, useEffect, useRef, useState } from "react";
import { Frame } from "../app/Frame";
import { boundMethods } from "../bridge/globals";
import { changesOf, StagedChangeStore, useStagedChanges } from "../browser/stagedChanges";
import { freshBrowse, TableBrowser, type BrowseState, type TableViewMode } from "../browser/TableBrowser";
import { ConnectionArchiveDialog } from "../connections/ConnectionArchiveDialog";
import { ConnectionManager, type ManagerAction } from "../connections/ConnectionManager";
import { BackupDialog } from "../export/BackupDialog";
import { ExportDialog, type ExportTarget } from "../export/ExportDialog";
import { connectionEditable, sampleId, type Connection, type EditModes } from "../lib/connection";
import { copyToClipboard, errorText, isDesktopPointer, isDesktopShell } from "../lib/helpers";
import type { TableRecord } from "../lib/records";
import { callService } from "../lib/service";
import { QueryTab } from "../query/QueryTab";
import type { QueryTabRecord, TabDescriptor } from "../query/records";
import { TabBar } from "../query/TabBar";
import { stageStructure } from "../browser/edits";
import { ChangeReviewDialog } from "../review/ChangeReviewDialog";
import { IndexesView } from "../review/IndexesView";
import { StructureView } from "../review/StructureView";
import { McpDialog } from "../settings/McpDialog";
import { SettingsDialog } from "../settings/SettingsDialog";
import { Sidebar } from "../sidebar/Sidebar";
import { isView, useSidebarStore } from "../sidebar/sidebarStore";
import { TableToolsDialog, type TableTool } from "../tables/TableToolsDialog";
import { ProcessesDialog } from "../tools/ProcessesDialog";
import { ToolsDialog, type ToolKind } from "../tools/ToolsDialog";
import { Button, Toast, useToast } from "../ui";
import { CloseWorkspaceConfirm, DiscardConfirm } from "./Confirmations";
import { useConnectionStatus } from "./connectionStatus";
import { commitOutcome } from "./labels";
import { bubbleShortcut, captureShortcut, focusPlace, type Shortcut } from "./shortcuts";
import { useCatalog } from "./catalog";
import { StatusBar } from "./StatusBar";
import { afterQueryTabClose, closeTableTab, makeQueryTab, noTableTabs, openTableTab, tableTabNames, type TableTabs } from "./tabs";
import { Titlebar } from "./Titlebar";

/** Windows this wide or narrower float the sidebar and hide it after a table or tab opens. */
export const narrowWidth = 700;
export const sidebarHideMs = 350;

const narrow = () => window.innerWidth <= narrowWidth;

function setPendingCount(count: number): void {
  const methods = boundMethods();
  if (!methods?.SetPendingCount) return;
  Promise.resolve()
    .then(() => methods.SetPendingCount(count))
    .catch(() => undefined);
}

export interface WorkspaceScreenProps {
  /** The staged changes of every connection; one is made when not given. */
  store?: StagedChangeStore;
}

/** The page's one main screen: connections, the open workspace, its tabs, dialogs and shortcuts. */
export function WorkspaceScreen({ store: given }: WorkspaceScreenProps) {
  const [store] = useState(() => given ?? new StagedChangeStore());
  const allChanges = useStagedChanges(store);
  const sidebarStore = useSidebarStore();
  const toast = useToast();

  const [connections, setConnections] = useState<Connection[]>([]);
  const [editModes, setEditModes] = useState<EditModes>({});
  const [loadError, setLoadError] = useState("");
  const [current, setCurrent] = useState<Connection>();
  const [closed, setClosed] = useState(true);
  // Grows whenever another connection is taken, so the loads of the previous one are dropped.
  const [generation, setGeneration] = useState(0);
  const [schemaReload, setSchemaReload] = useState(0);
  const [refresh, setRefresh] = useState(0);
  const [reload, setReload] = useState(0);
  const [tableTabs, setTableTabs] = useState<TableTabs>(noTableTabs);
  const [queryTabs, setQueryTabs] = useState<QueryTabRecord[]>([]);
  const [activeQuery, setActiveQuery] = useState("");
  const queryCounter = useRef(0);
  const [viewKind, setViewKind] = useState<"table" | "query">("table");
  const [viewMode, setViewMode] = useState<TableViewMode>("data");
  const [browse, setBrowse] = useState<BrowseState>(freshBrowse);
  const [sidebarShown, setSidebarShown] = useState(() => !narrow());
  const [inspectorShown, setInspectorShown] = useState(() => isDesktopShell() || window.innerWidth > 980);
  const [error, setError] = useState("");
  const [deleteRequest, setDeleteRequest] = useState(0);
  const catalog = useCatalog(current, {
    generation,
    schemaReload,
    refresh,
    onError: setError,
    onTablesListed: (first) => {
      setTableTabs(first ? { pinned: [], preview: first.name } : noTableTabs);
      setBrowse(freshBrowse);
    },
  });
  const { schemas, schema, setSchema, tables, setTables, table, setTable, columns, columnsLoaded } = catalog;

  const [managerOpen, setManagerOpen] = useState(false);
  const [managerAction, setManagerAction] = useState<ManagerAction>();
  const [archiveMode, setArchiveMode] = useState<"import">();
  const [processesOpen, setProcessesOpen] = useState(false);
  const [settingsOpen, setSettingsOpen] = useState(false);
  const [mcpOpen, setMcpOpen] = useState(false);
  const [backupOpen, setBackupOpen] = useState(false);
  const [exportTarget, setExportTarget] = useState<ExportTarget>();
  const [toolsKind, setToolsKind] = useState<ToolKind>();
  const [tableTool, setTableTool] = useState<TableTool>();
  const [reviewOpen, setReviewOpen] = useState(false);
  const [reviewCommit, setReviewCommit] = useState(false);
  const [commitRequest, setCommitRequest] = useState(0);
  const [discardOpen, setDiscardOpen] = useState(false);
  const [closeConfirm, setCloseConfirm] = useState(false);
  const [columnChooserOpen, setColumnChooserOpen] = useState(false);
  const quitting = useRef(false);
  const [routineDirty, setRoutineDirty] = useState(false);
  const [commitBusy, setCommitBusy] = useState(false);

  const workspaceOpen = !closed && current !== undefined;
  const currentId = current?.id ?? "";
  const changesHere = changesOf(allChanges, currentId);
  const editable = connectionEditable(current, editModes, closed);
  const currentTable = tables.find((entry) => entry.name === table);

  const status = useConnectionStatus(
    workspaceOpen ? currentId : "",
    useCallback(() => {
      setRefresh((n) => n + 1);
      // A connection that never listed its schemas lists them now.
      if (!latest.current.schema) setSchemaReload((n) => n + 1);
    }, []),
  );

  // Connections and edit modes.
  const firstLoad = useRef(true);
  const loadConnections = useCallback(async (atStart: boolean) => {
    try {
      const list = (await callService<Connection[]>("connections")) ?? [];
      const modes = await Promise.all(list.map((connection) => callService<boolean>("editMode", { id: connection.id })));
      setConnections(list);
      setEditModes(Object.fromEntries(list.map((connection, index) => [connection.id, modes[index]])));
      setLoadError("");
      const held = latest.current.current;
      if (held) {
        const listed = list.find((connection) => connection.id === held.id);
        if (!listed) setCurrent(undefined);
        else if (JSON.stringify(listed) !== JSON.stringify(held)) setCurrent(listed);
      }
      if (firstLoad.current) {
        firstLoad.current = false;
        const sample = list.find((connection) => connection.id === sampleId);
        if (sample) latest.current.connect(sample);
      }
    } catch (err) {
      const message = errorText(err);
      setLoadError(message);
      if (atStart) setError(message);
      throw err;
    }
  }, []);

  const started = useRef(false);
  useEffect(() => {
    if (started.current) return;
    started.current = true;
    loadConnections(true).catch(() => undefined);
  }, [loadConnections]);

  function connect(record: Connection) {
    setClosed(false);
    setManagerOpen(false);
    setManagerAction(undefined);
    if (latest.current.current?.id === record.id) {
      setRefresh((n) => n + 1);
      return;
    }
    setGeneration((n) => n + 1);
    setCurrent(record);
    setViewMode("data");
    catalog.clear();
    setTableTabs(noTableTabs);
    setBrowse(freshBrowse);
    setViewKind("table");
    setError("");
  }

  // The shell sizes its window for the connections view or the workspace view.
  const reportedOpen = useRef(false);
  useEffect(() => {
    if (reportedOpen.current === workspaceOpen) return;
    reportedOpen.current = workspaceOpen;
    const methods = boundMethods();
    if (!isDesktopShell() || !methods?.SetWorkspaceOpen) return;
    Promise.resolve()
      .then(() => methods.SetWorkspaceOpen(workspaceOpen))
      .catch((err: unknown) => console.log("SetWorkspaceOpen failed:", errorText(err)));
  }, [workspaceOpen]);

  // The shell refuses to quit while anything is uncommitted.
  const pending = allChanges.length + (routineDirty ? 1 : 0);
  const reportedPending = useRef(0);
  useEffect(() => {
    if (reportedPending.current === pending) return;
    reportedPending.current = pending;
    setPendingCount(pending);
  }, [pending]);

  useEffect(() => {
    if (allChanges.length === 0) return;
    const refuse = (event: BeforeUnloadEvent) => {
      event.preventDefault();
      event.returnValue = "";
    };
    window.addEventListener("beforeunload", refuse);
    return () => window.removeEventListener("beforeunload", refuse);
  }, [allChanges.length]);

  // Sidebar hiding on narrow windows after a table opens.
  const hideTimer = useRef<ReturnType<typeof setTimeout>>(undefined);
  const cancelSidebarHide = () => clearTimeout(hideTimer.current);
  useEffect(() => () => clearTimeout(hideTimer.current), []);

  function openTable(name: string, pin: boolean) {
    if (narrow()) {
      clearTimeout(hideTimer.current);
      hideTimer.current = setTimeout(() => setSidebarShown(false), sidebarHideMs);
    }
    setTableTabs((tabs) => openTableTab(tabs, name, pin));
    setViewKind("table");
    if (name === latest.current.table) return;
    setTable(name);
    setViewMode("data");
    setBrowse(freshBrowse);
  }

  function newQueryTab(sql?: string, execute = false, tableOverride?: string) {
    const { current: connection, schema: inSchema, tables: inTables, table: inTable, columns: inColumns } = latest.current;
    if (!connection) return;
    queryCounter.current += 1;
    const tableName = tableOverride ?? inTable;
    const record = makeQueryTab({
      connection,
      schema: inSchema,
      tables: inTables,
      table: tableName,
      columns: tableName === inTable ? inColumns.map((column) => column.name) : [],
      number: queryCounter.current,
      sql,
      execute,
    });
    setQueryTabs((list) => [...list, record]);
    setActiveQuery(record.id);
    setViewKind("query");
    if (narrow()) setSidebarShown(false);
  }

  function closeTable(name: string) {
    const { tabs, then } = closeTableTab(latest.current.tableTabs, name, latest.current.table);
    setTableTabs(tabs);
    if (then.kind === "table") openTable(then.name, false);
    else if (then.kind === "newQuery") {
      setTable("");
      newQueryTab(undefined, false, "");
    }
  }

  function closeQuery(id: string) {
    const next = afterQueryTabClose(latest.current.queryTabs, id, latest.current.activeQuery);
    setQueryTabs(next.tabs);
    setActiveQuery(next.active);
    if (!next.active && latest.current.viewKind === "query") setViewKind("table");
  }

  function clearTabs() {
    setTable("");
    setTableTabs(noTableTabs);
    setQueryTabs([]);
    setActiveQuery("");
    setViewKind("table");
  }

  function closeOrQuit(quit: boolean) {
    // The routine editor asks first about its own unsaved text.
    if (latest.current.routineDirty) return;
    quitting.current = quit;
    if (store.changes.length > 0) setCloseConfirm(true);
    else clearTabs();
  }

  function discardAndClose() {
    store.set([]);
    setCloseConfirm(false);
    if (quitting.current) {
      const methods = boundMethods();
      if (methods?.CloseWindow) void Promise.resolve().then(() => methods.CloseWindow()).catch(() => undefined);
    } else clearTabs();
  }

  function executed(keys: string[], failure?: string) {
    const outcome = commitOutcome(keys, failure);
    if (outcome.drop.length > 0) {
      const ran = new Set(outcome.drop);
      const renames = store.changes.filter(
        (change) => ran.has(change.key) && change.kind === "rename_table" && change.connectionId === currentId && change.schema === schema,
      );
      for (const change of renames) {
        const from = change.table;
        const to = String(change.values.name ?? "");
        if (!to) continue;
        setTables((list) => list.map((entry) => (entry.name === from ? { ...entry, name: to } : entry)));
        setTable((name) => (name === from ? to : name));
        setTableTabs((tabs) => ({
          pinned: tabs.pinned.map((name) => (name === from ? to : name)),
          preview: tabs.preview === from ? to : tabs.preview,
        }));
      }
      store.committed(outcome.drop);
      setRefresh((n) => n + 1);
    }
    toast.show(outcome.toast);
  }

  async function toggleEdit() {
    if (!current) return;
    try {
      const mode = await callService<boolean>("editMode", { id: current.id, enabled: !editable });
      setEditModes((modes) => ({ ...modes, [current.id]: Boolean(mode) }));
    } catch (err) {
      toast.show(errorText(err));
    }
  }

  async function disconnect() {
    const { current: connection, commitBusy: busy, workspaceOpen: open } = latest.current;
    if (!connection || !open || busy) return;
    try {
      await callService("disconnect", { id: connection.id });
    } catch (err) {
      toast.show(errorText(err));
      return;
    }
    window.dispatchEvent(new CustomEvent("tessary:disconnected", { detail: connection.id }));
    setClosed(true);
    setManagerAction(undefined);
    setManagerOpen(true);
    setProcessesOpen(false);
    setReviewOpen(false);
    setColumnChooserOpen(false);
    setTableTool(undefined);
    setToolsKind(undefined);
  }

  function openManager(action?: ManagerAction) {
    setManagerAction(action);
    setManagerOpen(true);
  }

  async function copyText(text: string) {
    try {
      await copyToClipboard(text);
      toast.show("Copied to clipboard");
    } catch {
      toast.show("Clipboard access unavailable");
    }
  }

  async function readClipboard(): Promise<string> {
    try {
      const methods = boundMethods();
      if (methods?.ReadClipboard) return String((await methods.ReadClipboard()) ?? "");
      return await navigator.clipboard.readText();
    } catch (err) {
      toast.show("Clipboard access unavailable");
      throw err;
    }
  }

  function tableAction(action: string, entry: TableRecord) {
    if (action === "open") openTable(entry.name, true);
    else if (action === "structure") {
      openTable(entry.name, true);
      setViewMode("structure");
    } else if (action === "copy") void copyText(entry.name);
    else if (action === "pin") sidebarStore.togglePin(currentId, schema, entry.name);
    else setTableTool({ action, table: entry.name, isView: isView(entry) });
  }

  function openReview(commit: boolean) {
    setReviewCommit(commit);
    setReviewOpen(true);
  }

  /** The menu and tools actions that need an open workspace. */
  function workspaceAction(name: string) {
    switch (name) {
      case "new":
      case "edit":
        openManager(name);
        return;
      case "open":
      case "database":
        openManager();
        return;
      case "settings":
        setSettingsOpen(true);
        return;
    }
    // Nothing acts on the workspace behind the connection manager.
    if (!latest.current.workspaceOpen || latest.current.managerShown) return;
    switch (name) {
      case "reconnect":
        status.reconnect();
        return;
      case "reload":
        if (latest.current.viewKind === "table") setReload((n) => n + 1);
        return;
      case "reload-tab":
        if (latest.current.viewKind === "table") setReload((n) => n + 1);
        else window.dispatchEvent(new CustomEvent("tessary:run"));
        return;
      case "run":
      case "run-all":
        window.dispatchEvent(new CustomEvent("tessary:run", { detail: name }));
        return;
      case "disconnect":
        void disconnect();
        return;
      case "processes":
        setProcessesOpen(true);
        return;
      case "diagram": {
        const entry = latest.current.currentTable;
        if (entry) setTableTool({ action: "diagram", table: entry.name, isView: isView(entry) });
        return;
      }
      case "users":
      case "search":
      case "stash":
        setToolsKind(name);
        return;
      case "backup":
        if (isDesktopPointer()) setBackupOpen(true);
        return;
    }
  }

  function menuAction(action: string) {
    if (action === "open") openManager();
    else if (action === "import") {
      if (isDesktopPointer()) setArchiveMode("import");
    } else if (action === "close" || action === "quit") closeOrQuit(action === "quit");
    else {
      const scoped = /^(?:connection|tools):(.*)$/.exec(action);
      if (scoped) workspaceAction(scoped[1]);
    }
  }

  /** Any dialog other than the change review, which Mod+S may commit from. */
  function otherDialogOpen(): boolean {
    if (latest.current.managerOpen) return true;
    return [...document.querySelectorAll('[role="dialog"], [role="alertdialog"]')].some((el) => !el.classList.contains("changes-dialog"));
  }

  function shortcut(name: Shortcut, event: KeyboardEvent) {
    // Behind the connection manager the keys keep their default handling but change nothing.
    if (latest.current.managerShown && (name === "commit" || name === "undo" || name === "delete-rows")) {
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
        workspaceAction(name);
        return;
      case "settings":
        event.preventDefault();
        setSettingsOpen(true);
        return;
      case "connections":
        event.preventDefault();
        openManager();
        return;
      case "commit": {
        event.preventDefault();
        const state = latest.current;
        if (event.repeat || otherDialogOpen() || !state.workspaceOpen || state.commitBusy) return;
        // An open cell editor stages its value when it loses the focus, before the review opens.
        (document.activeElement as HTMLElement | null)?.blur?.();
        setTimeout(() => {
          const now = latest.current;
          if (changesOf(store.changes, now.currentId).length === 0) return;
          if (!now.editable) {
            toast.show("Unlock editing before committing changes");
            return;
          }
          openReview(true);
          setCommitRequest((n) => n + 1);
        }, 0);
        return;
      }
      case "undo": {
        const place = focusPlace(document.activeElement);
        if (place !== "other" && place !== "cell-editor") return;
        if (latest.current.commitBusy) return;
        event.preventDefault();
        if (store.undo()) toast.show("Undid staged change");
        return;
      }
      case "delete-rows": {
        const place = focusPlace(document.activeElement);
        if (place === "code" || place === "field") return;
        const state = latest.current;
        if (!state.workspaceOpen || state.viewKind !== "table") return;
        event.preventDefault();
        setDeleteRequest((n) => n + 1);
        return;
      }
    }
  }

  // Handlers registered once read the newest state through this.
  const newest = {
    current,
    schema,
    tables,
    table,
    columns,
    tableTabs,
    queryTabs,
    activeQuery,
    viewKind,
    routineDirty,
    commitBusy,
    workspaceOpen,
    managerOpen,
    managerShown: managerOpen || closed || !current,
    currentId,
    editable,
    currentTable,
    connect,
    menuAction,
    shortcut,
  };
  const latest = useRef(newest);
  latest.current = newest;

  useEffect(() => {
    const onFile = (event: Event) => {
      const detail = (event as CustomEvent<unknown>).detail;
      if (typeof detail === "string") latest.current.menuAction(detail);
    };
    const onCapture = (event: KeyboardEvent) => {
      const name = captureShortcut(event);
      if (name) latest.current.shortcut(name, event);
    };
    const onBubble = (event: KeyboardEvent) => {
      if (event.defaultPrevented) return;
      const name = bubbleShortcut(event);
      if (name) latest.current.shortcut(name, event);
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

  const tabs: TabDescriptor[] = [
    ...tableTabNames(tableTabs).map(({ name, preview }) => ({
      id: `table:${name}`,
      label: name,
      kind: "table" as const,
      preview,
      active: viewKind === "table" && table === name,
      dirty: changesHere.some((change) => change.schema === schema && change.table === name),
      onSelect: () => openTable(name, false),
      onPin: () => openTable(name, true),
      onClose: () => closeTable(name),
    })),
    ...queryTabs.map((tab) => ({
      id: tab.id,
      label: tab.label,
      kind: "query" as const,
      preview: false,
      active: viewKind === "query" && activeQuery === tab.id,
      dirty: false,
      onSelect: () => {
        setActiveQuery(tab.id);
        setViewKind("query");
      },
      onClose: () => closeQuery(tab.id),
    })),
  ];

  const managerShown = managerOpen || closed || !current;
  const overlays = (
    <>
      <ConnectionManager
        open={managerShown}
        onOpenChange={setManagerOpen}
        connections={connections}
        onRefresh={() => loadConnections(false)}
        onConnect={connect}
        activeId={workspaceOpen ? currentId : ""}
        initialAction={managerAction}
        required={closed || !current}
        loadError={loadError}
      />
      {archiveMode && isDesktopPointer() ? (
        <ConnectionArchiveDialog
          mode={archiveMode}
          onClose={() => setArchiveMode(undefined)}
          connections={connections}
          onImported={() => void loadConnections(false).catch(() => undefined)}
        />
      ) : null}
      <SettingsDialog
        open={settingsOpen}
        onOpenChange={setSettingsOpen}
        onViewStash={
          workspaceOpen
            ? () => {
                setSettingsOpen(false);
                setToolsKind("stash");
              }
            : undefined
        }
      />
      {isDesktopShell() ? <McpDialog open={mcpOpen} onOpenChange={setMcpOpen} /> : null}
      {current && workspaceOpen ? (
        <>
          <ProcessesDialog open={processesOpen} onOpenChange={setProcessesOpen} connection={current} />
          {toolsKind ? (
            <ToolsDialog kind={toolsKind} onClose={() => setToolsKind(undefined)} connection={current} schema={schema} onOpenQuery={newQueryTab} />
          ) : null}
          {tableTool ? (
            <TableToolsDialog
              tool={tableTool}
              connection={current}
              schema={schema}
              tables={tables}
              onClose={() => setTableTool(undefined)}
              onOpenQuery={newQueryTab}
              onCopy={(text) => void copyText(text)}
            />
          ) : null}
          {isDesktopPointer() ? <BackupDialog open={backupOpen} onOpenChange={setBackupOpen} connection={current} /> : null}
          <ChangeReviewDialog
            editable={editable}
            open={reviewOpen}
            onOpenChange={setReviewOpen}
            commitIntent={reviewCommit}
            commitRequest={commitRequest}
            changes={changesHere}
            connectionId={currentId}
            engine={current.driver}
            onDiscard={(key) => store.set((list) => list.filter((change) => change.key !== key))}
            onDiscardAll={() => store.set((list) => list.filter((change) => change.connectionId !== currentId))}
            onExecuted={executed}
            onBusyChange={setCommitBusy}
          />
          <DiscardConfirm
            open={discardOpen}
            count={changesHere.length}
            onKeep={() => setDiscardOpen(false)}
            onDiscard={() => {
              store.set((list) => list.filter((change) => change.connectionId !== currentId));
              setDiscardOpen(false);
            }}
          />
        </>
      ) : null}
      {exportTarget && isDesktopPointer() ? (
        <ExportDialog {...exportTarget} open onOpenChange={(open) => !open && setExportTarget(undefined)} />
      ) : null}
      <CloseWorkspaceConfirm open={closeConfirm} count={allChanges.length} onKeep={() => setCloseConfirm(false)} onDiscard={discardAndClose} />
      <Toast message={toast.message} onDismiss={toast.dismiss} />
    </>
  );

  /** The structure or index view of the current table. */
  function tableViewContent() {
    if (!current || !currentTable || viewMode === "data") return null;
    const tableChanges = changesHere.filter((change) => change.schema === schema && change.table === currentTable.name);
    // The views change the table itself: never a view's, never while a commit runs.
    const viewEditable = editable && !commitBusy && !isView(currentTable);
    if (viewMode === "structure") {
      return (
        <StructureView
          connection={current}
          table={currentTable.name}
          columns={columns}
          changes={tableChanges}
          editable={viewEditable}
          onStage={(kind, column, text) => {
            if (!latest.current.editable) return;
            store.set((list) => stageStructure(list, { connectionId: currentId, schema, table: currentTable.name }, kind, column, text));
          }}
        />
      );
    }
    return (
      <IndexesView
        connection={current}
        schema={schema}
        table={currentTable.name}
        columns={columns}
        changes={tableChanges}
        editable={viewEditable}
        refresh={refresh}
        onStage={(change) => store.set((list) => [...list, change])}
        onDiscard={(key) => store.set((list) => list.filter((change) => change.key !== key))}
      />
    );
  }

  if (!current) return <Frame connectionsRequired overlays={overlays} />;

  return (
    <Frame
      connectionsRequired={!workspaceOpen}
      titlebar={
        <Titlebar
          connection={current}
          status={status}
          schema={schema}
          table={table}
          editable={editable}
          pendingCount={changesHere.length}
          commitBusy={commitBusy}
          onToggleEdit={() => void toggleEdit()}
          onDiscard={() => setDiscardOpen(true)}
          onViewSql={() => openReview(false)}
          onCommit={() => openReview(true)}
          onDisconnect={() => void disconnect()}
          onMcp={() => setMcpOpen(true)}
          onProcesses={() => setProcessesOpen(true)}
          onManageConnections={() => openManager()}
          onSettings={() => setSettingsOpen(true)}
        />
      }
      sidebarShown={sidebarShown}
      sidebar={
        <Sidebar
          connection={current}
          schemas={schemas}
          schema={schema}
          tables={tables}
          table={table}
          viewKind={viewKind}
          changes={changesHere}
          refresh={refresh}
          editable={editable}
          pins={sidebarStore.pins}
          history={sidebarStore.history}
          onOpenTable={openTable}
          onNewQuery={(sql) => newQueryTab(sql)}
          onOpenQuery={newQueryTab}
          onCopy={(text) => void copyText(text)}
          onSchemaChange={(name) => {
            setSchema(name);
            setViewKind("table");
          }}
          onManageConnections={() => openManager()}
          onTableAction={tableAction}
          onMenuOpen={cancelSidebarHide}
          onClose={() => setSidebarShown(false)}
          onRoutineDirtyChange={setRoutineDirty}
        />
      }
      tabbar={
        <>
          <Button variant="ghost" size="icon" className="sidebar-toggle" aria-label="Toggle sidebar" onClick={() => setSidebarShown((shown) => !shown)}>
            {sidebarShown ? <PanelLeftClose /> : <PanelLeftOpen />}
          </Button>
          <TabBar tabs={tabs} onNewTab={() => newQueryTab()} />
          {viewKind === "table" && viewMode === "data" ? (
            <Button variant="ghost" size="icon" aria-label="Toggle row inspector" onClick={() => setInspectorShown((shown) => !shown)}>
              <PanelRight />
            </Button>
          ) : null}
        </>
      }
      statusbar={<StatusBar connection={current} state={status.state} connectionCount={connections.length} onManageConnections={() => openManager()} />}
      overlays={overlays}
    >
      {queryTabs.map((tab) => (
        <QueryTab
          key={tab.id}
          record={tab}
          active={workspaceOpen && !managerShown && viewKind === "query" && activeQuery === tab.id}
          // A tab outlives connection switches: it may change data only as its own connection allows.
          editable={connectionEditable(tab.connection, editModes, closed)}
          onHistory={sidebarStore.addHistory}
        />
      ))}
      {viewKind === "table" ? (
        <TableBrowser
          connection={current}
          schema={schema}
          table={currentTable}
          tables={tables}
          columns={columns}
          columnsLoaded={columnsLoaded}
          connectionEditable={editable}
          commitBusy={commitBusy}
          store={store}
          browse={browse}
          onBrowseChange={setBrowse}
          viewMode={viewMode}
          onViewModeChange={setViewMode}
          viewContent={tableViewContent()}
          refresh={refresh}
          reload={reload}
          onRefresh={() => setRefresh((n) => n + 1)}
          error={error}
          onError={setError}
          inspectorOpen={inspectorShown}
          onInspectorOpenChange={setInspectorShown}
          columnChooserOpen={columnChooserOpen}
          onColumnChooserOpenChange={setColumnChooserOpen}
          deleteRequest={deleteRequest}
          onReview={openReview}
          onExport={setExportTarget}
          onCopy={(text) => void copyText(text)}
          readClipboard={readClipboard}
          onToast={toast.show}
        />
      ) : null}
    </Frame>
  );
}

