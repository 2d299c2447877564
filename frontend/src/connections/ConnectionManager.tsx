import * as Dialog from "@radix-ui/react-dialog";
import { ArrowLeft, ArrowRight, LoaderCircle, Pencil, Plus, Search, Trash2 } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { sampleId, type Connection } from "../lib/connection";
import { engineLabel, errorText, isDesktopPointer } from "../lib/helpers";
import { callService, type ServiceFailure } from "../lib/service";
import { Button, DialogActions, DialogButton, DialogFrame, EmptyText, ErrorBox, cn } from "../ui";
import { ConnectionArchiveDialog } from "./ConnectionArchiveDialog";
import { ConnectionEditor } from "./ConnectionEditor";
import "./connections.css";
import { EngineLogo } from "./EngineLogo";
import {
  cardLine,
  editForm,
  exportable,
  isLocalEngine,
  newConnection,
  searchAbove,
  searchConnections,
  withEngine,
  type EngineSpec,
} from "./form";

export type ManagerAction = "new" | "edit";

export interface ConnectionManagerProps {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  connections: Connection[];
  /** Reloads the connection list; fails with the load's message. */
  onRefresh: () => Promise<void>;
  /** Opens a connection in the workspace. */
  onConnect: (connection: Connection) => void;
  /** The connection open in the workspace; "" while none is. */
  activeId: string;
  initialAction?: ManagerAction;
  /** The manager is then the whole screen and cannot be dismissed. */
  required: boolean;
  loadError: string;
}

type View = "list" | "chooser" | "editor";

/** What runs: "save", "test", "fingerprint", "delete", or the id of the connection being opened. */
type Busy = string;

const titles: Record<View, string> = { list: "Connections", chooser: "New connection", editor: "" };
const descriptions: Record<View, string> = {
  list: "Saved connections.",
  chooser: "Choose a database type.",
  editor: "Connection settings.",
};

/** The saved connections: open one, create, edit, test and delete them, import and export archives. */
export function ConnectionManager({
  open,
  onOpenChange,
  connections,
  onRefresh,
  onConnect,
  activeId,
  initialAction,
  required,
  loadError,
}: ConnectionManagerProps) {
  const [view, setView] = useState<View>("list");
  const [form, setForm] = useState<Connection>();
  // Grows whenever the form becomes another connection, so the editor starts afresh.
  const [formKey, setFormKey] = useState(0);
  const [engines, setEngines] = useState<EngineSpec[]>([]);
  const [enginesError, setEnginesError] = useState("");
  const [busy, setBusy] = useState<Busy>("");
  const [error, setError] = useState("");
  const [tested, setTested] = useState(false);
  const [fetched, setFetched] = useState("");
  const [search, setSearch] = useState("");
  const [deleteId, setDeleteId] = useState("");
  const [deleteError, setDeleteError] = useState("");
  const [archiveMode, setArchiveMode] = useState<"import" | "export">();
  // The card whose opening failed: the error shows under it rather than under the list.
  const [failedId, setFailedId] = useState("");
  const failedRef = useRef<HTMLDivElement>(null);

  const loadEngines = async () => {
    setEnginesError("");
    try {
      setEngines((await callService<EngineSpec[]>("drivers")) ?? []);
    } catch (err) {
      setEnginesError(errorText(err));
    }
  };
  const enginesAsked = useRef(false);
  useEffect(() => {
    if (enginesAsked.current) return;
    enginesAsked.current = true;
    void loadEngines();
  }, []);

  function clearOutcome() {
    setError("");
    setFailedId("");
    setTested(false);
    setFetched("");
  }

  function loadForm(next: Connection | undefined, nextView: View) {
    clearOutcome();
    setForm(next);
    setFormKey((n) => n + 1);
    setView(nextView);
  }

  // Closing drops the form, the error and a pending delete; the next opening starts at the list.
  useEffect(() => {
    if (open) return;
    setView("list");
    setForm(undefined);
    clearOutcome();
    setDeleteId("");
    setDeleteError("");
  }, [open]);

  // The preset action applies each time the manager opens with one, or when it changes while open.
  const connectionsRef = useRef(connections);
  connectionsRef.current = connections;
  useEffect(() => {
    if (!open || !initialAction) return;
    if (initialAction === "new") {
      loadForm(undefined, "chooser");
      return;
    }
    const active = connectionsRef.current.find((connection) => connection.id === activeId);
    if (active && active.id !== sampleId) loadForm(editForm(active), "editor");
    else loadForm(undefined, "list");
  }, [open, initialAction, activeId]);

  const spec = engines.find((entry) => entry.id === form?.driver);
  const local = spec ? isLocalEngine(spec) : form?.driver === "sqlite" || form?.driver === "duckdb";

  function back() {
    if (busy) return;
    clearOutcome();
    if (view === "chooser") {
      setForm(undefined);
      setView("list");
    } else if (view === "editor") {
      if (form?.id) {
        setForm(undefined);
        setView("list");
      } else setView("chooser");
    }
  }

  function requestClose() {
    if (busy) return;
    if (view !== "list") {
      back();
      return;
    }
    if (!required) onOpenChange(false);
  }

  function chooseEngine(chosen: EngineSpec) {
    if (busy) return;
    if (form && form.driver === chosen.id) {
      setView("editor");
      return;
    }
    clearOutcome();
    setForm(withEngine(form ?? newConnection, chosen));
    if (!form) setFormKey((n) => n + 1);
    setView("editor");
  }

  function editChange(next: Connection) {
    setError("");
    setTested(false);
    setForm(next);
  }

  async function run<T>(marker: Busy, work: () => Promise<T>, onError: (message: string) => void = setError): Promise<T | undefined> {
    setBusy(marker);
    try {
      return await work();
    } catch (err) {
      onError(errorText(err));
      return undefined;
    } finally {
      setBusy("");
    }
  }

  async function save() {
    if (!form || busy) return;
    setError("");
    const saved = await run("save", async () => {
      await callService("save", { ...form });
      return true;
    });
    if (!saved) return;
    await onRefresh().catch((err: unknown) => setError(errorText(err)));
    setForm(undefined);
    setView("list");
  }

  async function test() {
    if (!form || busy) return;
    // A fetched fingerprint stays: the test's error may ask the user to trust it.
    setError("");
    setFailedId("");
    setTested(false);
    const ok = await run("test", async () => {
      try {
        await callService("test", { ...form });
      } catch (err) {
        // The host key that the test's dial saw comes back with the failure, ready to trust.
        const seen = ((err as ServiceFailure).result as { fingerprint?: unknown } | undefined)?.fingerprint;
        if (typeof seen === "string" && seen !== form.ssh?.fingerprint) setFetched(seen);
        throw err;
      }
      return true;
    });
    if (ok) setTested(true);
  }

  async function checkHostKey() {
    if (!form || busy) return;
    setError("");
    setFetched("");
    const fingerprint = await run("fingerprint", () => callService<string>("sshFingerprint", { ...form }));
    if (typeof fingerprint === "string") setFetched(fingerprint);
  }

  async function openConnection(connection: Connection) {
    if (busy) return;
    setError("");
    setFailedId("");
    const ok = await run(connection.id, async () => {
      await callService("reconnect", { id: connection.id });
      return true;
    });
    if (ok) onConnect(connection);
    else setFailedId(connection.id);
  }

  // A failed card's error is brought into sight, also at the end of a long list.
  useEffect(() => {
    if (failedId && error) failedRef.current?.scrollIntoView?.({ block: "nearest" });
  }, [failedId, error]);

  async function confirmDelete() {
    if (!deleteId || busy) return;
    setDeleteError("");
    const ok = await run(
      "delete",
      async () => {
        await callService("delete", { id: deleteId });
        await onRefresh();
        return true;
      },
      setDeleteError,
    );
    if (ok) setDeleteId("");
  }

  async function retryList() {
    setError("");
    await onRefresh().catch((err: unknown) => setError(errorText(err)));
  }

  if (!open) return null;

  const shown = searchConnections(connections, connections.length > searchAbove ? search : "");
  const cardError = failedId && shown.some((connection) => connection.id === failedId) ? failedId : "";
  const deleting = connections.find((connection) => connection.id === deleteId);
  const title = view === "editor" ? `${engineLabel(form?.driver ?? "")} connection` : titles[view];
  const desktop = isDesktopPointer();

  return (
    <Dialog.Root open onOpenChange={(next) => !next && requestClose()}>
      <Dialog.Portal>
        <Dialog.Content
          className="connection-manager"
          onEscapeKeyDown={(event) => {
            event.preventDefault();
            requestClose();
          }}
        >
          <div className="manager-column">
            <header className={cn("manager-header", `manager-header-${view}`)}>
              {view === "list" ? (
                required ? null : (
                  <Button variant="ghost" size="icon" className="manager-icon-button" aria-label="Close dialog" disabled={busy !== ""} onClick={requestClose}>
                    <ArrowLeft />
                  </Button>
                )
              ) : (
                <Button variant="ghost" size="icon" className="manager-icon-button" aria-label="Back" disabled={busy !== ""} onClick={back}>
                  <ArrowLeft />
                </Button>
              )}
              <Dialog.Title className={cn("manager-title", view === "list" && "sr-only")}>{title}</Dialog.Title>
              <Dialog.Description className="sr-only">{descriptions[view]}</Dialog.Description>
              {view === "editor" ? (
                <Button type="submit" form="connection-form" variant="ghost" className="manager-button" aria-label="Save connection" disabled={busy !== ""}>
                  {busy === "save" ? <LoaderCircle className="animate-spin" aria-hidden /> : null}
                  Save
                </Button>
              ) : null}
              {view === "list" ? (
                <>
                  <Button variant="ghost" className="manager-button" disabled={busy !== ""} onClick={() => loadForm(undefined, "chooser")}>
                    <Plus aria-hidden />
                    New
                  </Button>
                  <span className="spacer" />
                  {desktop ? (
                    <>
                      <Button variant="ghost" className="manager-button" disabled={busy !== ""} onClick={() => setArchiveMode("import")}>
                        Import connections…
                      </Button>
                      <Button
                        variant="ghost"
                        className="manager-button"
                        disabled={busy !== "" || exportable(connections).length === 0}
                        onClick={() => setArchiveMode("export")}
                      >
                        Export connections…
                      </Button>
                    </>
                  ) : null}
                </>
              ) : null}
            </header>
            <div className="manager-content">
              {view === "list" ? (
                <>
                  {connections.length > searchAbove ? (
                    <label className="manager-search">
                      <Search aria-hidden />
                      <input type="search" aria-label="Search connections" placeholder="Search connections…" value={search} onChange={(event) => setSearch(event.target.value)} />
                    </label>
                  ) : null}
                  {connections.length === 0 && !loadError ? <EmptyText>No connections yet.</EmptyText> : null}
                  {connections.length > 0 && shown.length === 0 ? <EmptyText>No connections match your search.</EmptyText> : null}
                  <ul className="connection-cards">
                    {shown.map((connection) => (
                      <li key={connection.id} className={cn("connection-card-row", connection.id === activeId && "current")}>
                        <button
                          type="button"
                          className="connection-card"
                          aria-current={connection.id === activeId || undefined}
                          disabled={busy !== ""}
                          onClick={() => void openConnection(connection)}
                        >
                          <EngineLogo engine={connection.driver} />
                          <span className="card-text">
                            <span className="card-name">
                              <span className="card-title">{connection.name}</span>
                              {connection.environment ? (
                                <span className={cn("environment-badge", connection.environment === "production" && "production")}>
                                  {connection.environment.toUpperCase()}
                                </span>
                              ) : null}
                            </span>
                            <span className="card-line">{cardLine(connection)}</span>
                          </span>
                        </button>
                        {connection.id === sampleId ? null : (
                          <span className="card-actions">
                            <Button
                              variant="ghost"
                              size="icon"
                              aria-label={`Edit ${connection.name}`}
                              disabled={busy !== ""}
                              onClick={() => loadForm(editForm(connection), "editor")}
                            >
                              <Pencil />
                            </Button>
                            <Button
                              variant="ghost"
                              size="icon"
                              aria-label={`Delete ${connection.name}`}
                              disabled={busy !== ""}
                              onClick={() => {
                                setDeleteError("");
                                setDeleteId(connection.id);
                              }}
                            >
                              <Trash2 />
                            </Button>
                          </span>
                        )}
                        {busy === connection.id ? (
                          <LoaderCircle className="card-end animate-spin" aria-label="Connecting" role="img" />
                        ) : (
                          <ArrowRight className="card-end" aria-hidden />
                        )}
                        {cardError === connection.id ? (
                          <div className="card-error" ref={failedRef}>
                            <ErrorBox>{error}</ErrorBox>
                          </div>
                        ) : null}
                      </li>
                    ))}
                  </ul>
                  {cardError ? null : <ErrorBox>{error}</ErrorBox>}
                  {loadError ? (
                    <div className="manager-load-error">
                      <ErrorBox>{loadError}</ErrorBox>
                      <Button variant="ghost" className="manager-button" onClick={() => void retryList()}>
                        Retry loading connections
                      </Button>
                    </div>
                  ) : null}
                </>
              ) : null}
              {view === "chooser" ? (
                <>
                  <div className="engine-grid">
                    {engines.map((entry) => (
                      <button
                        key={entry.id}
                        type="button"
                        className={cn("engine-tile", form?.driver === entry.id && "chosen")}
                        aria-label={entry.name}
                        aria-pressed={form?.driver === entry.id}
                        disabled={busy !== ""}
                        onClick={() => chooseEngine(entry)}
                      >
                        <EngineLogo engine={entry.id} />
                        <span>{entry.name}</span>
                      </button>
                    ))}
                  </div>
                  {enginesError ? (
                    <div className="manager-load-error">
                      <ErrorBox>{enginesError}</ErrorBox>
                      <Button variant="ghost" className="manager-button" onClick={() => void loadEngines()}>
                        Retry
                      </Button>
                    </div>
                  ) : null}
                  <ErrorBox>{error}</ErrorBox>
                </>
              ) : null}
              {view === "editor" && form ? (
                <ConnectionEditor
                  key={formKey}
                  form={form}
                  local={local}
                  busy={busy}
                  error={error}
                  tested={tested}
                  fetched={fetched}
                  onChange={editChange}
                  onFetchedDrop={() => setFetched("")}
                  onTrust={() => setFetched("")}
                  onError={setError}
                  onChangeEngine={() => {
                    if (!busy) setView("chooser");
                  }}
                  onSave={() => void save()}
                  onTest={() => void test()}
                  onCheckHostKey={() => void checkHostKey()}
                />
              ) : null}
            </div>
          </div>
          <DialogFrame
            open={deleting !== undefined}
            onOpenChange={(next) => {
              if (!next && busy !== "delete") setDeleteId("");
            }}
            title="Delete connection?"
            className="small-dialog stacked-dialog delete-connection-dialog"
            overlayClassName="stacked-overlay"
            closeButton={busy !== "delete"}
          >
            <p className="dialog-text">
              Remove “{deleting?.name}” and its saved passwords from Tessary? The database itself is kept.
            </p>
            <ErrorBox>{deleteError}</ErrorBox>
            <DialogActions>
              <DialogButton variant="ghost" autoFocus disabled={busy === "delete"} onClick={() => setDeleteId("")}>
                Cancel
              </DialogButton>
              <span className="spacer" />
              <DialogButton variant="destructive" disabled={busy === "delete"} onClick={() => void confirmDelete()}>
                {busy === "delete" ? "Deleting…" : "Delete connection"}
              </DialogButton>
            </DialogActions>
          </DialogFrame>
          {archiveMode && desktop ? (
            <ConnectionArchiveDialog mode={archiveMode} connections={connections} onClose={() => setArchiveMode(undefined)} onImported={onRefresh} />
          ) : null}
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
