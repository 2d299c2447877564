// The table browser on its own page, reached with "#table-browser"; the browser tests use it
// until the workspace screen hosts it. Query parameters after the hash pick the table.
import { PanelRight } from "lucide-react";
import { useCallback, useEffect, useMemo, useState } from "react";
import { isUndoKey, undoAllowed } from "../browser/shortcuts";
import { StagedChangeStore } from "../browser/stagedChanges";
import { TableBrowser, type TableViewMode } from "../browser/TableBrowser";
import { errorText } from "../lib/helpers";
import type { Column } from "../lib/records";
import { callService } from "../lib/service";
import { Button, Toast, useToast } from "../ui";
import { Frame } from "./Frame";

function hashParams(): URLSearchParams {
  const hash = window.location.hash;
  const at = hash.indexOf("?");
  return new URLSearchParams(at < 0 ? "" : hash.slice(at + 1));
}

export function TableBrowserHarness() {
  const params = useMemo(hashParams, []);
  const connectionId = params.get("connection") ?? "sample";
  const schema = params.get("schema") ?? "main";
  const [table, setTable] = useState(params.get("table") ?? "customers");
  const tableType = params.get("type") ?? "table";
  const engine = params.get("engine") ?? "sqlite";
  const editable = params.get("editable") !== "0";
  const [store] = useState(() => new StagedChangeStore());
  const [columns, setColumns] = useState<Column[]>();
  const [refresh, setRefresh] = useState(0);
  const [mode, setMode] = useState<TableViewMode>("data");
  const [inspector, setInspector] = useState(true);
  const [loadError, setLoadError] = useState("");
  const toast = useToast();

  useEffect(() => {
    let live = true;
    setColumns(undefined);
    callService<Column[]>("columns", { id: connectionId, schema, table }).then(
      (list) => live && setColumns(list),
      (err: unknown) => live && setLoadError(errorText(err)),
    );
    return () => {
      live = false;
    };
  }, [connectionId, schema, table, refresh]);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (!isUndoKey(e) || !undoAllowed(e.target)) return;
      e.preventDefault();
      if (store.undo()) toast.show("Undid staged change");
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [store, toast]);

  const onRefresh = useCallback(() => setRefresh((n) => n + 1), []);

  return (
    <Frame
      titlebar={<div className="titlebar-center connection-connected">table browser</div>}
      tabbar={
        <>
          {["customers", "orders", "products", "active_customers"].map((name) => (
            <Button key={name} variant="ghost" size="sm" onClick={() => setTable(name)} aria-pressed={name === table}>
              {name}
            </Button>
          ))}
          <span className="flex-1" />
          <Button variant="ghost" size="icon" aria-label="Toggle row inspector" onClick={() => setInspector((v) => !v)}>
            <PanelRight />
          </Button>
        </>
      }
      overlays={<Toast message={toast.message} onDismiss={toast.dismiss} />}
    >
      <TableBrowser
        connectionId={connectionId}
        engine={engine}
        schema={schema}
        table={table}
        tableType={table === "active_customers" ? "view" : tableType}
        columns={columns}
        connectionEditable={editable}
        store={store}
        refresh={refresh}
        onRefresh={onRefresh}
        viewMode={mode}
        onViewModeChange={setMode}
        inspectorOpen={inspector}
        onInspectorOpenChange={setInspector}
        loadError={loadError}
        onDismissLoadError={() => setLoadError("")}
        onToast={toast.show}
      />
    </Frame>
  );
}
