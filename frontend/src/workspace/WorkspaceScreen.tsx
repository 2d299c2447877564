import { PanelLeftClose, PanelLeftOpen, PanelRight } from "lucide-react";
import { useCallback, useEffect, useRef, useState } from "react";
import { Frame } from "../app/Frame";
import { boundMethods } from "../bridge/globals";
import { changesOf, StagedChangeStore, useStagedChanges } from "../browser/stagedChanges";
import { freshBrowse, TableBrowser, type BrowseState, type TableViewMode } from "../browser/TableBrowser";
import { ConnectionArchiveDialog } from "../connections/ConnectionArchiveDialog";
import { ConnectionManager, type ManagerAction } from "../connections/ConnectionManager";
import { ExportDialog } from "../export/ExportDialog";
import { connectionEditable, sampleId, type Connection, type EditModes } from "../lib/connection";
import { copyToClipboard, errorText, isDesktopPointer, isDesktopShell } from "../lib/helpers";
import type { TableRecord } from "../lib/records";
import { callService } from "../lib/service";
import { QueryTab } from "../query/QueryTab";
import type { OpenQueryOptions, QueryTabRecord, TabDescriptor } from "../query/records";
import { TabBar } from "../query/TabBar";
import { stageStructure } from "../browser/edits";
import { ChangeReviewDialog } from "../review/ChangeReviewDialog";
import { IndexesView } from "../review/IndexesView";
import { StructureView } from "../review/StructureView";
import { Sidebar } from "../sidebar/Sidebar";
import { isView, useSidebarStore } from "../sidebar/sidebarStore";
import type { RoutineGuard } from "../tools/RoutineEditor";
import { Button, Toast, useToast } from "../ui";
import { CloseWorkspaceConfirm, DiscardConfirm } from "./Confirmations";
import { useConnectionStatus } from "./connectionStatus";
import { commitOutcome } from "./labels";
import { useCatalog } from "./catalog";
import { useWorkspaceCommands } from "./commands";
import { afterDisconnect, dialogOf, noDialog, type DialogKind, type WorkspaceDialog } from "./dialogs";
import { BackupDialog, McpDialog, prefetchDialogsWhenIdle, ProcessesDialog, SettingsDialog, TableToolsDialog, ToolsDialog } from "./lazyDialogs";
import { StatusBar } from "./StatusBar";
import { afterQueryTabClose, closeTableTab, makeQueryTab, noTableTabs, openTableTab, tableTabNames, type TableTabs } from "./tabs";
import { Titlebar } from "./Titlebar";

/** Windows this wide or narrower float the sidebar and hide it after a table or tab opens. */
export const narrowWidth = 700;
export const sidebarHideMs = 350;

const narrow = () => window.innerWidth <= narrowWidth;

function closeWindow(): void {
  const methods = boundMethods();
  if (methods?.CloseWindow) void Promise.resolve().then(() => methods.CloseWindow()).catch(() => undefined);
}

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

  const [manager, setManager] = useState<{ open: boolean; action?: ManagerAction }>({ open: false });
  const managerOpen = manager.open;
  const [dialog, setDialog] = useState<WorkspaceDialog>(noDialog);
  const [commitRequest, setCommitRequest] = useState(0);
  const quitting = useRef(false);
  const routineGuard = useRef<RoutineGuard>(undefined);
  const [routineDirty, setRoutineDirty] = useState(false);
  const [commitBusy, setCommitBusy] = useState(false);

  const workspaceOpen = !closed && current !== undefined;
  const currentId = current?.id ?? "";
  const changesHere = changesOf(allChanges, currentId);
  const editable = connectionEditable(current, editModes, closed);
  const currentTable = tables.find((entry) => entry.name === table);
  const review = dialogOf(dialog, "review");
  // The review keeps its intent while it closes.
  const reviewCommit = useRef(false);
  if (review) reviewCommit.current = review.commit;

  function openDialog(next: WorkspaceDialog) {
    // A running commit keeps its review in front.
    setDialog((shown) => (shown.kind === "review" && latest.current.commitBusy ? shown : next));
  }

  /** Closes the dialog when it is still the one shown. */
  function closeDialog(kind: DialogKind) {
    setDialog((shown) => (shown.kind === kind ? noDialog : shown));
  }

  const openChange = (kind: "settings" | "mcp" | "processes" | "backup" | "discard" | "close" | "columns") => (open: boolean) =>
    open ? openDialog({ kind }) : closeDialog(kind);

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

  useEffect(() => prefetchDialogsWhenIdle(), []);

  /** While the routine editor holds unsaved text it asks first; true when it took over. */
  function routineAsks(then: () => void): boolean {
    const guard = routineGuard.current;
    if (!latest.current.routineDirty || !guard) return false;
    guard.confirm(then);
    return true;
  }

  function connect(record: Connection) {
    if (latest.current.current?.id !== record.id && routineAsks(() => connect(record))) return;
    setClosed(false);
    setManager({ open: false });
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

  function newQueryTab(sql?: string, execute = false, options: OpenQueryOptions & { table?: string } = {}) {
    const { current: connection, schema: inSchema, tables: inTables, table: inTable, columns: inColumns } = latest.current;
    if (!connection) return;
    queryCounter.current += 1;
    const tableName = options.table ?? inTable;
    const record = makeQueryTab({
      connection,
      schema: inSchema,
      tables: inTables,
      table: tableName,
      columns: tableName === inTable ? inColumns.map((column) => column.name) : [],
      number: queryCounter.current,
      sql,
      execute,
      runWhole: options.runWhole,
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
      newQueryTab(undefined, false, { table: "" });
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
    // The routine editor asks first about its own unsaved text; a quit then goes on.
    if (routineAsks(() => (quit && store.changes.length === 0 ? closeWindow() : closeOrQuit(quit)))) return;
    if (latest.current.routineDirty) return;
    quitting.current = quit;
    if (store.changes.length > 0) openDialog({ kind: "close" });
    else clearTabs();
  }

  function discardAndClose() {
    store.set([]);
    closeDialog("close");
    if (quitting.current) closeWindow();
    else clearTabs();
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
    if (routineAsks(() => void disconnect())) return;
    try {
      await callService("disconnect", { id: connection.id });
    } catch (err) {
      toast.show(errorText(err));
      return;
    }
    window.dispatchEvent(new CustomEvent("tessary:disconnected", { detail: connection.id }));
    setClosed(true);
    setManager({ open: true });
    setDialog(afterDisconnect);
  }

  function openManager(action?: ManagerAction) {
    setManager({ open: true, action });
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
    else openDialog({ kind: "tableTool", tool: { action, table: entry.name, isView: isView(entry) } });
  }

  function openReview(commit: boolean) {
    openDialog({ kind: "review", commit });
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
    editable,
    connect,
  };
  const latest = useRef(newest);
  latest.current = newest;

  const managerShown = managerOpen || closed || !current;
  useWorkspaceCommands({
    workspaceOpen,
    managerOpen,
    managerShown,
    viewKind,
    editable,
    commitBusy,
    currentId,
    currentTable,
    store,
    openManager,
    openDialog,
    requestCommit: () => {
      openReview(true);
      setCommitRequest((n) => n + 1);
    },
    requestDelete: () => setDeleteRequest((n) => n + 1),
    reconnect: status.reconnect,
    reloadTable: () => setReload((n) => n + 1),
    disconnect: () => void disconnect(),
    closeOrQuit,
    toast: toast.show,
  });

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

  const exportTarget = dialogOf(dialog, "export")?.target;
  const tools = dialogOf(dialog, "tools");
  const tableTool = dialogOf(dialog, "tableTool");
  const overlays = (
    <>
      <ConnectionManager
        open={managerShown}
        onOpenChange={(open) => setManager((held) => ({ ...held, open }))}
        connections={connections}
        onRefresh={() => loadConnections(false)}
        onConnect={connect}
        activeId={workspaceOpen ? currentId : ""}
        initialAction={manager.action}
        required={closed || !current}
        loadError={loadError}
      />
      {dialog.kind === "import" && isDesktopPointer() ? (
        <ConnectionArchiveDialog
          mode="import"
          onClose={() => closeDialog("import")}
          connections={connections}
          onImported={() => void loadConnections(false).catch(() => undefined)}
        />
      ) : null}
      <SettingsDialog
        open={dialog.kind === "settings"}
        onOpenChange={openChange("settings")}
        onViewStash={workspaceOpen ? () => openDialog({ kind: "tools", tool: "stash" }) : undefined}
      />
      {isDesktopShell() ? <McpDialog open={dialog.kind === "mcp"} onOpenChange={openChange("mcp")} /> : null}
      {current && workspaceOpen ? (
        <>
          <ProcessesDialog open={dialog.kind === "processes"} onOpenChange={openChange("processes")} connection={current} />
          {tools ? (
            <ToolsDialog
              kind={tools.tool}
              onClose={() => closeDialog("tools")}
              connection={current}
              schema={schema}
              tables={tables}
              onOpenQuery={newQueryTab}
              onOpenTable={(name) => openTable(name, true)}
            />
          ) : null}
          {tableTool ? (
            <TableToolsDialog
              tool={tableTool.tool}
              connection={current}
              schema={schema}
              tables={tables}
              onClose={() => closeDialog("tableTool")}
              onOpenQuery={newQueryTab}
              onCopy={(text) => void copyText(text)}
            />
          ) : null}
          {isDesktopPointer() ? <BackupDialog open={dialog.kind === "backup"} onOpenChange={openChange("backup")} connection={current} /> : null}
          <ChangeReviewDialog
            editable={editable}
            open={review !== undefined}
            onOpenChange={(open) => (open ? openReview(reviewCommit.current) : closeDialog("review"))}
            commitIntent={reviewCommit.current}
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
            open={dialog.kind === "discard"}
            count={changesHere.length}
            onKeep={() => closeDialog("discard")}
            onDiscard={() => {
              store.set((list) => list.filter((change) => change.connectionId !== currentId));
              closeDialog("discard");
            }}
          />
        </>
      ) : null}
      {exportTarget && isDesktopPointer() ? (
        <ExportDialog {...exportTarget} open onOpenChange={(open) => !open && closeDialog("export")} />
      ) : null}
      <CloseWorkspaceConfirm open={dialog.kind === "close"} count={allChanges.length} onKeep={() => closeDialog("close")} onDiscard={discardAndClose} />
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
          table={viewKind === "table" ? table : ""}
          editable={editable}
          pendingCount={changesHere.length}
          commitBusy={commitBusy}
          onToggleEdit={() => void toggleEdit()}
          onDiscard={() => openDialog({ kind: "discard" })}
          onViewSql={() => openReview(false)}
          onCommit={() => openReview(true)}
          onDisconnect={() => void disconnect()}
          onMcp={() => openDialog({ kind: "mcp" })}
          onProcesses={() => openDialog({ kind: "processes" })}
          onManageConnections={() => openManager()}
          onSettings={() => openDialog({ kind: "settings" })}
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
          routineGuard={routineGuard}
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
          place={{ connection: current, schema, table: currentTable, tables, columns: columnsLoaded ? columns : undefined }}
          editable={editable && !commitBusy}
          store={store}
          browse={browse}
          view={{ mode: viewMode, content: tableViewContent() }}
          requests={{ refresh, reload, delete: deleteRequest }}
          error={error}
          panels={{ inspector: inspectorShown, columns: dialog.kind === "columns" }}
          host={{
            onBrowseChange: setBrowse,
            onViewModeChange: setViewMode,
            onPanelChange: (panel, open) => {
              if (panel === "inspector") setInspectorShown(open);
              else if (open) openDialog({ kind: "columns" });
              else closeDialog("columns");
            },
            onRefresh: () => setRefresh((n) => n + 1),
            onError: setError,
            onReview: openReview,
            onExport: (target) => openDialog({ kind: "export", target }),
            onCopy: (text) => void copyText(text),
            readClipboard,
            onToast: toast.show,
          }}
        />
      ) : null}
    </Frame>
  );
}

