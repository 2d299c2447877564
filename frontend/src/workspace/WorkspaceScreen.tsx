import { PanelLeftClose, PanelLeftOpen, PanelRight } from "lucide-react";
import { useCallback, useRef, useState } from "react";
import { Frame } from "../app/Frame";
import { changesOf, StagedChangeStore, useStagedChanges } from "../browser/stagedChanges";
import { freshBrowse, TableBrowser, type BrowseState, type TableViewMode } from "../browser/TableBrowser";
import type { ManagerAction } from "../connections/ConnectionManager";
import { connectionEditable, type Connection } from "../lib/connection";
import { errorText } from "../lib/helpers";
import type { TableRecord } from "../lib/records";
import { callService } from "../lib/service";
import { QueryTab } from "../query/QueryTab";
import type { OpenQueryOptions, QueryTabRecord } from "../query/records";
import { TabBar } from "../query/TabBar";
import { Sidebar } from "../sidebar/Sidebar";
import { isView, useSidebarStore } from "../sidebar/sidebarStore";
import type { RoutineGuard } from "../tools/RoutineEditor";
import { Button, useToast } from "../ui";
import { useCatalog } from "./catalog";
import { useWorkspaceCommands } from "./commands";
import { useConnectionState } from "./connectionState";
import { useConnectionStatus } from "./connectionStatus";
import { useWorkspaceDialogs } from "./dialogs";
import { commitOutcome } from "./labels";
import { closeWindow, useClipboard, usePendingReports } from "./shell";
import { useShellLayout } from "./shellLayout";
import { StatusBar } from "./StatusBar";
import { TableViews } from "./TableViews";
import { afterQueryTabClose, closeTableTab, makeQueryTab, noTableTabs, openTableTab, tabDescriptors, type TableTabs } from "./tabs";
import { Titlebar } from "./Titlebar";
import { WorkspaceOverlays, type ManagerState } from "./WorkspaceOverlays";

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
  const { copyText, readClipboard } = useClipboard(toast.show);
  const layout = useShellLayout();
  const dialogs = useWorkspaceDialogs();
  const { dialog, commitBusy } = dialogs;
  const openDialog = dialogs.open;

  const [error, setError] = useState("");
  const connection = useConnectionState({ onSample: (sample) => latest.current.connect(sample), onStartError: setError });
  const { current, currentId, closed, workspaceOpen, editable, generation } = connection;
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

  const [manager, setManager] = useState<ManagerState>({ open: false });
  const [commitRequest, setCommitRequest] = useState(0);
  const quitting = useRef(false);
  const routineGuard = useRef<RoutineGuard>(undefined);
  const [routineDirty, setRoutineDirty] = useState(false);

  const changesHere = changesOf(allChanges, currentId);
  const currentTable = tables.find((entry) => entry.name === table);

  const status = useConnectionStatus(
    workspaceOpen ? currentId : "",
    useCallback(() => {
      setRefresh((n) => n + 1);
      // A connection that never listed its schemas lists them now.
      if (!latest.current.schema) setSchemaReload((n) => n + 1);
    }, []),
  );

  usePendingReports(allChanges.length + (routineDirty ? 1 : 0), allChanges.length);

  /** While the routine editor holds unsaved text it asks first; true when it took over. */
  function routineAsks(then: () => void): boolean {
    const guard = routineGuard.current;
    if (!latest.current.routineDirty || !guard) return false;
    guard.confirm(then);
    return true;
  }

  function connect(record: Connection) {
    if (latest.current.current?.id !== record.id && routineAsks(() => connect(record))) return;
    setManager({ open: false });
    if (!connection.take(record)) {
      setRefresh((n) => n + 1);
      return;
    }
    setViewMode("data");
    catalog.clear();
    setTableTabs(noTableTabs);
    setBrowse(freshBrowse);
    setViewKind("table");
    setError("");
  }

  function openTable(name: string, pin: boolean) {
    layout.tableOpened();
    setTableTabs((tabs) => openTableTab(tabs, name, pin));
    setViewKind("table");
    if (name === latest.current.table) return;
    setTable(name);
    setViewMode("data");
    setBrowse(freshBrowse);
  }

  function newQueryTab(sql?: string, execute = false, options: OpenQueryOptions & { table?: string } = {}) {
    const { current: open, schema: inSchema, tables: inTables, table: inTable, columns: inColumns } = latest.current;
    if (!open) return;
    queryCounter.current += 1;
    const tableName = options.table ?? inTable;
    const record = makeQueryTab({
      connection: open,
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
    layout.queryTabOpened();
  }

  function closeTable(name: string) {
    const { tabs, then } = closeTableTab(latest.current.tableTabs, name, latest.current.table);
    setTableTabs(tabs);
    // The table area's error was about the table shown: it goes with its tab.
    if (name === latest.current.table) setError("");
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
    dialogs.close("close");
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

  async function disconnect() {
    const { current: open, commitBusy: busy, workspaceOpen: isOpen } = latest.current;
    if (!open || !isOpen || busy) return;
    if (routineAsks(() => void disconnect())) return;
    try {
      await callService("disconnect", { id: open.id });
    } catch (err) {
      toast.show(errorText(err));
      return;
    }
    window.dispatchEvent(new CustomEvent("tessary:disconnected", { detail: open.id }));
    connection.close();
    setManager({ open: true });
    dialogs.disconnected();
  }

  function openManager(action?: ManagerAction) {
    setManager({ open: true, action });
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

  const openReview = (commit: boolean) => openDialog({ kind: "review", commit });

  // Handlers registered once read the newest state through this.
  const newest = { current, schema, tables, table, columns, tableTabs, queryTabs, activeQuery, viewKind, routineDirty, commitBusy, workspaceOpen, editable, connect };
  const latest = useRef(newest);
  latest.current = newest;

  const managerShown = manager.open || closed || !current;
  useWorkspaceCommands({
    workspaceOpen,
    managerOpen: manager.open,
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

  const tabs = tabDescriptors({
    tableTabs,
    queryTabs,
    viewKind,
    table,
    activeQuery,
    dirty: (name) => changesHere.some((change) => change.schema === schema && change.table === name),
    openTable,
    closeTable,
    selectQuery: (id) => {
      setActiveQuery(id);
      setViewKind("query");
    },
    closeQuery,
  });

  const overlays = (
    <WorkspaceOverlays
      connection={connection}
      dialogs={dialogs}
      manager={manager}
      managerShown={managerShown}
      onManagerChange={(open) => setManager((held) => ({ ...held, open }))}
      onConnect={connect}
      store={store}
      allChanges={allChanges}
      changesHere={changesHere}
      commitRequest={commitRequest}
      schema={schema}
      tables={tables}
      onOpenQuery={newQueryTab}
      onOpenTable={(name) => openTable(name, true)}
      onCopy={(text) => void copyText(text)}
      onExecuted={executed}
      onDiscardAndClose={discardAndClose}
      toast={toast}
    />
  );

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
          onToggleEdit={() => void connection.toggleEdit().catch((err: unknown) => toast.show(errorText(err)))}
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
      sidebarShown={layout.sidebarShown}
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
          onMenuOpen={layout.cancelSidebarHide}
          onClose={layout.hideSidebar}
          onRoutineDirtyChange={setRoutineDirty}
          routineGuard={routineGuard}
        />
      }
      tabbar={
        <>
          <Button variant="ghost" size="icon" className="sidebar-toggle" aria-label="Toggle sidebar" onClick={layout.toggleSidebar}>
            {layout.sidebarShown ? <PanelLeftClose /> : <PanelLeftOpen />}
          </Button>
          <TabBar tabs={tabs} onNewTab={() => newQueryTab()} />
          {viewKind === "table" && viewMode === "data" ? (
            <Button variant="ghost" size="icon" aria-label="Toggle row inspector" onClick={layout.toggleInspector}>
              <PanelRight />
            </Button>
          ) : null}
        </>
      }
      statusbar={<StatusBar connection={current} state={status.state} connectionCount={connection.connections.length} onManageConnections={() => openManager()} />}
      overlays={overlays}
    >
      {queryTabs.map((tab) => (
        <QueryTab
          key={tab.id}
          record={tab}
          active={workspaceOpen && !managerShown && viewKind === "query" && activeQuery === tab.id}
          // A tab outlives connection switches: it may change data only as its own connection allows.
          editable={connectionEditable(tab.connection, connection.editModes, closed)}
          onHistory={sidebarStore.addHistory}
        />
      ))}
      {viewKind === "table" ? (
        <TableBrowser
          place={{ connection: current, schema, table: currentTable, tables, columns: columnsLoaded ? columns : undefined }}
          editable={editable && !commitBusy}
          store={store}
          browse={browse}
          view={{
            mode: viewMode,
            content: (
              <TableViews
                mode={viewMode}
                connection={current}
                schema={schema}
                table={currentTable}
                columns={columns}
                changes={changesHere}
                editable={editable && !commitBusy}
                refresh={refresh}
                store={store}
                canStage={() => latest.current.editable}
              />
            ),
          }}
          requests={{ refresh, reload, delete: deleteRequest }}
          error={error}
          panels={{ inspector: layout.inspectorShown, columns: dialog.kind === "columns" }}
          host={{
            onBrowseChange: setBrowse,
            onViewModeChange: setViewMode,
            onPanelChange: (panel, open) => {
              if (panel === "inspector") layout.setInspectorShown(open);
              else if (open) openDialog({ kind: "columns" });
              else dialogs.close("columns");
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
