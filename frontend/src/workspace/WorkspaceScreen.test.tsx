import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { StagedChangeStore, type StagedChange } from "../browser/stagedChanges";
import type { Connection } from "../lib/connection";
import type { ChangeReviewDialogProps } from "../review/ChangeReviewDialog";
import type { QueryTabProps } from "../query/QueryTab";
import { deferred, installShell, type Handler } from "./testShell";
import { WorkspaceScreen } from "./WorkspaceScreen";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const seen = vi.hoisted(() => ({
  tabs: new Map<string, QueryTabProps>(),
  review: undefined as ChangeReviewDialogProps | undefined,
}));

vi.mock("../query/QueryTab", () => ({
  QueryTab: (props: QueryTabProps) => {
    seen.tabs.set(props.record.label, props);
    return props.active ? <pre data-testid="query-text">{props.record.sql}</pre> : null;
  },
}));

vi.mock("../review/ChangeReviewDialog", () => ({
  ChangeReviewDialog: (props: ChangeReviewDialogProps) => {
    seen.review = props;
    return props.open ? <div role="dialog" className="changes-dialog" data-commit={String(props.commitIntent)} /> : null;
  },
}));

// The routine editor's code editor is the browser tests' part.
vi.mock("../query/SQLEditor", () => ({
  default: (props: { label?: string; value: string; onChange: (text: string) => void }) => (
    <textarea aria-label={props.label} value={props.value} onChange={(e) => props.onChange(e.target.value)} />
  ),
}));

const sample: Connection = { id: "sample", name: "Sample workspace", driver: "sqlite", database: "sample.db", ssl: "disable", environment: "demo", color: "#008438" };
const prod: Connection = { id: "prod", name: "Production", driver: "postgres", database: "shop", host: "db.internal", ssl: "require", environment: "production" };
const sampleTables = ["active_customers:view", "customers", "events", "orders", "products"].map((entry) => {
  const [name, type = "table"] = entry.split(":");
  return { name, type };
});

function service(over: Record<string, Handler> = {}): Record<string, Handler> {
  return {
    connections: () => [sample, prod],
    editMode: (p) => (p.id === "prod" ? false : true),
    schemas: (p) => (p.id === "prod" ? ["information_schema", "public"] : ["main"]),
    tables: (p) => (p.id === "prod" ? [{ name: "invoices", type: "BASE TABLE" }] : sampleTables),
    columns: () => [{ name: "id", type: "INTEGER", nullable: false, primary: true, default: null }],
    connectionStatus: () => undefined,
    reconnect: () => undefined,
    disconnect: () => undefined,
    ...over,
  };
}

const change = (key: string, connectionId = "sample"): StagedChange => ({
  key,
  connectionId,
  kind: "update",
  schema: "main",
  table: "customers",
  original: { id: 1, name: "Ada" },
  values: { name: "Ann" },
});

let root: Root;
let container: HTMLDivElement;

async function settle() {
  for (let i = 0; i < 5; i++) await act(async () => new Promise((resolve) => setTimeout(resolve, 0)));
}

async function render(store = new StagedChangeStore()) {
  await act(async () => root.render(<WorkspaceScreen store={store} />));
  await settle();
  return store;
}

const $ = <T extends Element = HTMLElement>(selector: string) => container.querySelector<T>(selector);
const byLabel = (label: string) => $<HTMLButtonElement>(`[aria-label="${label}"]`);
const byText = (text: string) =>
  [...document.querySelectorAll<HTMLButtonElement>("button")].find((button) => button.textContent?.trim() === text);
const tabs = () =>
  [...container.querySelectorAll(".workspace-tab")].map((tab) => `${tab.textContent}${tab.classList.contains("preview") ? " (preview)" : ""}`);
const treeItem = (name: string) =>
  [...container.querySelectorAll<HTMLButtonElement>(".tree-item")].find((item) => item.textContent === name)!;
const toast = () => document.querySelector(".toast")?.textContent ?? "";

async function click(element: Element | undefined | null) {
  await act(async () => (element as HTMLElement).click());
  await settle();
}

async function doubleClick(element: Element) {
  await act(async () => element.dispatchEvent(new MouseEvent("dblclick", { bubbles: true })));
  await settle();
}

async function menu(action: string) {
  await act(async () => window.dispatchEvent(new CustomEvent("tessary:file", { detail: action })));
  await settle();
}

async function press(init: KeyboardEventInit) {
  const event = new KeyboardEvent("keydown", { bubbles: true, cancelable: true, ...init });
  await act(async () => (document.activeElement ?? document.body).dispatchEvent(event));
  await settle();
  return event;
}

async function connectTo(name: string) {
  await click(byLabel("Manage connections"));
  await click([...document.querySelectorAll(".connection-card")].find((card) => card.textContent?.includes(name)));
}

beforeEach(() => {
  seen.tabs.clear();
  seen.review = undefined;
  localStorage.clear();
  container = document.createElement("div");
  document.body.replaceChildren(container);
  root = createRoot(container);
});

afterEach(async () => {
  await act(async () => root.unmount());
});

describe("start", () => {
  it("opens the sample on customers as a preview tab", async () => {
    const shell = installShell(service());
    await render();
    expect(tabs()).toEqual(["customers (preview)"]);
    expect($(".titlebar-center")?.textContent).toBe("demo | Sample workspace · SQLite · sample.db · main.customers");
    expect($(".statusbar")?.textContent).toContain("DEMO WORKSPACE");
    expect($(".statusbar")?.textContent).toContain("2 saved connections");
    expect(shell.methods.SetWorkspaceOpen.mock.calls).toEqual([[true]]);
    expect(shell.called("editMode").map((call) => call.payload)).toEqual([{ id: "sample" }, { id: "prod" }]);
    expect(byLabel("Edit (unlocked)")).not.toBeNull();
  });

  it("without the sample the connection manager fills the window and cannot be dismissed", async () => {
    const shell = installShell(service({ connections: () => [prod] }));
    await render();
    expect($(".app")?.classList.contains("connections-required")).toBe(true);
    expect($(".titlebar")).toBeNull();
    expect(document.querySelector(".connection-manager .manager-title")?.textContent).toBe("Connections");
    expect(document.querySelector('.connection-manager [aria-label="Close dialog"]')).toBeNull();
    expect(shell.methods.SetWorkspaceOpen).not.toHaveBeenCalled();
  });

  it("a failed edit-mode load fails the load and shows its message in the manager", async () => {
    installShell(service({ editMode: () => Promise.reject(new Error("keyring locked")) }));
    await render();
    expect(document.querySelector(".connection-manager")?.textContent).toContain("keyring locked");
  });
});

describe("tabs", () => {
  it("single clicks leave one preview tab, a double click pins", async () => {
    installShell(service());
    await render();
    for (const name of ["orders", "products", "events"]) await click(treeItem(name));
    expect(tabs()).toEqual(["events (preview)"]);
    await doubleClick(treeItem("orders"));
    expect(tabs()).toEqual(["orders", "events (preview)"]);
    expect($(".workspace-tab.active")?.textContent).toBe("orders");
  });

  it("closing the last table tab opens SQL 1 with its starter text; numbers keep growing", async () => {
    installShell(service());
    await render();
    await click(byLabel("Close customers tab"));
    expect(tabs()).toEqual(["SQL 1"]);
    expect($('[data-testid="query-text"]')?.textContent).toBe('-- Explore your data\nSELECT *\nFROM "main"."customers";');
    await click(byLabel("New SQL query"));
    await click(byLabel("Close SQL 2"));
    await click(byLabel("Close SQL 1"));
    await click(byLabel("New SQL query"));
    expect(tabs()).toEqual(["SQL 3"]);
  });
});

describe("close and quit", () => {
  it("quit with staged changes asks, then discards and closes the window", async () => {
    const store = new StagedChangeStore();
    store.set([change("a"), change("b", "prod")]);
    const shell = installShell(service());
    await render(store);
    expect(shell.methods.SetPendingCount.mock.calls).toEqual([[2]]);
    await menu("quit");
    const dialog = document.querySelector('[role="dialog"]');
    expect(dialog?.textContent).toContain("Close workspace?");
    expect(dialog?.textContent).toContain("Discard 2 uncommitted changes and close the open tabs?");
    expect(shell.methods.CloseWindow).not.toHaveBeenCalled();
    await click(byText("Discard and close"));
    expect(shell.methods.CloseWindow).toHaveBeenCalledTimes(1);
    expect(store.changes).toEqual([]);
    expect(shell.methods.SetPendingCount.mock.calls).toEqual([[2], [0]]);
  });

  it("keep working leaves everything as it was", async () => {
    const store = new StagedChangeStore();
    store.set([change("a")]);
    const shell = installShell(service());
    await render(store);
    await menu("close");
    await click(byText("Keep working"));
    expect(store.changes).toHaveLength(1);
    expect(tabs()).toEqual(["customers (preview)"]);
    expect(shell.methods.CloseWindow).not.toHaveBeenCalled();
  });

  it("close without staged changes clears the tabs at once", async () => {
    const shell = installShell(service());
    await render();
    await click(byLabel("New SQL query"));
    await menu("close");
    expect(document.querySelector('[role="dialog"]')).toBeNull();
    expect(tabs()).toEqual([]);
    expect(shell.methods.CloseWindow).not.toHaveBeenCalled();
  });
});

describe("table area without a table", () => {
  const page = { columns: [{ name: "id", type: "INTEGER", nullable: false, primary: true, default: null }], rows: [[1], [2]], total: 2, hasMore: false, duration: 1 };
  const viewButton = (text: string) => [...container.querySelectorAll<HTMLButtonElement>(".view-button")].find((b) => b.textContent === text);

  it("a table whose page failed to load offers no new row", async () => {
    installShell(service({ query: () => Promise.reject(new Error("no such table: customers")) }));
    await render();
    expect($('[role="alert"]')?.textContent).toContain("no such table: customers");
    expect(byText("Row")?.disabled).toBe(true);
  });

  it("after close and discard shows nothing of the last table, and the views say so", async () => {
    const store = new StagedChangeStore();
    store.set([change("a")]);
    installShell(service({ query: () => page }));
    await render(store);
    expect($(".results-count .count-text")?.textContent).toBe("1–2 of 2 rows");
    expect(byText("Row")?.disabled).toBe(false);
    await menu("close");
    await click(byText("Discard and close"));
    expect(tabs()).toEqual([]);
    expect($('[role="table"]')?.getAttribute("aria-rowcount")).toBe("0");
    expect($(".results-count")?.textContent).toBe("No results");
    for (const name of ["Filters 0", "Columns", "Row"]) expect(byText(name)?.disabled, name).toBe(true);
    await click(viewButton("Structure"));
    expect($(".table-view-content")?.textContent).toBe("Select a table to view its structure.");
    await click(viewButton("Indexes"));
    expect($(".table-view-content .empty-small")?.textContent).toBe("Select a table to view its indexes.");
  });
});

describe("commits", () => {
  it("a partial commit that executed nothing shows its failure, not a count", async () => {
    const store = new StagedChangeStore();
    store.set([change("a"), change("b")]);
    installShell(service());
    await render(store);
    await act(async () => seen.review!.onExecuted([], "UNIQUE constraint failed: customers.email"));
    expect(toast()).toBe("UNIQUE constraint failed: customers.email");
    expect(store.changes).toHaveLength(2);
    await act(async () => seen.review!.onExecuted(["a"], "UNIQUE constraint failed: customers.email"));
    expect(toast()).toBe("Executed 1 change");
    expect(store.changes.map((c) => c.key)).toEqual(["b"]);
  });

  it("Mod+S opens the review to commit, shows the lock instead, and does nothing over another dialog", async () => {
    const store = new StagedChangeStore();
    store.set([change("a")]);
    installShell(service());
    await render(store);
    await click(byLabel("Settings"));
    await press({ key: "s", ctrlKey: true });
    expect(seen.review?.open).toBe(false);
    await act(async () => (document.querySelector('[aria-label="Close dialog"]') as HTMLElement).click());
    await settle();

    const before = seen.review!.commitRequest;
    const event = await press({ key: "s", ctrlKey: true });
    expect(event.defaultPrevented).toBe(true);
    expect([seen.review?.open, seen.review?.commitIntent, seen.review!.commitRequest]).toEqual([true, true, before + 1]);
    await act(async () => seen.review!.onOpenChange(false));

    installShell(service({ editMode: (p) => (p.enabled === undefined ? true : p.enabled) }));
    await click(byLabel("Edit (unlocked)"));
    await press({ key: "s", metaKey: true });
    expect(seen.review?.open).toBe(false);
    expect(toast()).toBe("Unlock editing before committing changes");
  });
});

describe("connections", () => {
  it("a query tab keeps its own connection's edit mode after a switch", async () => {
    installShell(service());
    await render();
    await click(byLabel("New SQL query"));
    await connectTo("Production");
    await click(byLabel("New SQL query"));
    expect(seen.tabs.get("SQL 1")?.record.connection.id).toBe("sample");
    expect(seen.tabs.get("SQL 1")?.editable).toBe(true);
    expect(seen.tabs.get("SQL 2")?.record.connection.id).toBe("prod");
    expect(seen.tabs.get("SQL 2")?.editable).toBe(false);
  });

  it("drops a table list that arrives after the connection changed", async () => {
    const late = deferred<unknown>();
    installShell(service({ tables: (p) => (p.id === "sample" ? late.promise : [{ name: "invoices", type: "BASE TABLE" }]) }));
    await render();
    await connectTo("Production");
    expect($(".titlebar-center")?.textContent).toContain("public.invoices");
    late.resolve(sampleTables);
    await settle();
    expect([...container.querySelectorAll(".tree-item")].map((item) => item.textContent)).toEqual(["invoices"]);
    expect(tabs()).toEqual(["invoices (preview)"]);
  });

  it("disconnect returns to the connections view and tells the page", async () => {
    const shell = installShell(service());
    await render();
    const heard: unknown[] = [];
    window.addEventListener("tessary:disconnected", (e) => heard.push((e as CustomEvent).detail), { once: true });
    await menu("connection:disconnect");
    expect(heard).toEqual(["sample"]);
    expect($(".app")?.classList.contains("connections-required")).toBe(true);
    expect(shell.methods.SetWorkspaceOpen.mock.calls).toEqual([[true], [false]]);
  });

  it("a failed disconnect stays in the workspace with a toast", async () => {
    installShell(service({ disconnect: () => Promise.reject(new Error("busy")) }));
    await render();
    await menu("connection:disconnect");
    expect(toast()).toBe("busy");
    expect($(".app")?.classList.contains("connections-required")).toBe(false);
  });
});

describe("sidebar", () => {
  it("stores one history entry per query and survives a full store", async () => {
    installShell(service());
    await render();
    await click(byLabel("New SQL query"));
    await act(async () => seen.tabs.get("SQL 1")!.onHistory("SELECT 1", 4, "Sample workspace"));
    await act(async () => seen.tabs.get("SQL 1")!.onHistory("SELECT 1", 5, "Sample workspace"));
    expect(JSON.parse(localStorage.getItem("tessary-history")!)).toMatchObject([{ sql: "SELECT 1", duration: 5, connection: "Sample workspace" }]);

    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new DOMException("full", "QuotaExceededError");
    });
    await act(async () => seen.tabs.get("SQL 1")!.onHistory("SELECT 2", 1, "Sample workspace"));
    vi.restoreAllMocks();
    await click(byText("History"));
    expect($(".history-heading")?.textContent).toBe("Recent queries 2");
  });

  it("the table menu's pin sorts the table first and stores it", async () => {
    installShell(service());
    await render();
    const row = treeItem("products");
    await act(async () => row.dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, clientX: 5, clientY: 5 })));
    await settle();
    await click([...document.querySelectorAll<HTMLElement>('[role="menuitem"]')].find((item) => item.textContent === "Pin to top"));
    const names = [...container.querySelectorAll(".tree-section")][0].querySelectorAll(".tree-item");
    expect([...names].map((item) => item.textContent)).toEqual(["products", "customers", "events", "orders"]);
    expect(JSON.parse(localStorage.getItem("tessary-pinned-tables")!)).toEqual(['["sample","main","products"]']);
  });
});

describe("unsaved routine text", () => {
  const routine = { id: "16401", name: "add_one", kind: "function", arguments: "x integer", definition: "CREATE FUNCTION public.add_one(x integer) RETURNS integer AS $$ SELECT x + 1 $$", complete: true };

  async function editRoutine() {
    await click(container.querySelector(".routine-item") ?? document.querySelector(".routine-item"));
    await click([...document.querySelectorAll<HTMLButtonElement>(".routine-panel button")].find((b) => b.textContent === "Edit"));
    const area = document.querySelector<HTMLTextAreaElement>('[aria-label="Function definition editor"]')!;
    await act(async () => {
      Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value")!.set!.call(area, routine.definition.replace("+ 1", "+ 2"));
      area.dispatchEvent(new Event("input", { bubbles: true }));
    });
    await settle();
  }

  const prompt = () => document.body.textContent?.includes("Discard unsaved function edits?");

  it("a disconnect or a connection switch asks first, and goes on only after a discard", async () => {
    const shell = installShell(service({ editMode: () => true, routines: (p) => (p.id === "prod" ? [routine] : []) }));
    await render();
    await connectTo("Production");
    await editRoutine();
    expect(shell.methods.SetPendingCount.mock.calls.at(-1)).toEqual([1]);

    await menu("connection:disconnect");
    expect(prompt()).toBe(true);
    expect(shell.called("disconnect")).toEqual([]);
    await click(byText("Keep editing"));
    await connectTo("Sample workspace");
    expect(prompt()).toBe(true);
    await click(byText("Keep editing"));
    expect($(".titlebar-center")?.textContent).toContain("Production");
    expect(shell.methods.SetPendingCount.mock.calls.at(-1)).toEqual([1]);

    await click([...document.querySelectorAll(".connection-card")].find((card) => card.textContent?.includes("Sample workspace")));
    await click(byText("Discard edits"));
    expect($(".titlebar-center")?.textContent).toContain("Sample workspace");
    expect(document.querySelector(".routine-panel")).toBeNull();
    expect(shell.methods.SetPendingCount.mock.calls.at(-1)).toEqual([0]);
    expect(shell.called("disconnect")).toEqual([]);
  });

  it("a quit asks first and then closes the window", async () => {
    const shell = installShell(service({ editMode: () => true, routines: (p) => (p.id === "prod" ? [routine] : []) }));
    await render();
    await connectTo("Production");
    await editRoutine();
    await menu("quit");
    expect(prompt()).toBe(true);
    expect(shell.methods.CloseWindow).not.toHaveBeenCalled();
    await click(byText("Discard edits"));
    expect(shell.methods.CloseWindow).toHaveBeenCalled();
  });
});

