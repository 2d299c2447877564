import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { ResultsGridProps } from "../grid/ResultsGrid";
import type { Connection } from "../lib/connection";
import type { QueryResult } from "../lib/records";
import { deferred, installShell, type Handler } from "../workspace/testShell";
import { columnCache } from "./completion";
import { QueryTab } from "./QueryTab";
import type { QueryTabRecord } from "./records";
import type { SQLEditorProps } from "./SQLEditor";
import { statementAtCursor } from "./statements";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

// The code editor itself is the browser tests' part; here a stand-in reports text and cursor as it does.
const editors = vi.hoisted(() => new Map<string, SQLEditorProps>());
vi.mock("./SQLEditor", () => ({
  default: (props: SQLEditorProps & { "data-tab"?: string }) => {
    editors.set(props.value.split("\n")[0], props);
    return <textarea aria-label="SQL editor" value={props.value} readOnly />;
  },
}));

// The grid is the grid's tests' part; this one shows the cells it is handed and keeps its callbacks.
const grid = vi.hoisted(() => ({ props: undefined as ResultsGridProps | undefined }));
vi.mock("../grid/ResultsGrid", () => ({
  ResultsGrid: (props: ResultsGridProps) => {
    grid.props = props;
    return <div>{props.result?.rows.flat().map((value, i) => <div key={i} role="cell">{String(value)}</div>)}</div>;
  },
}));

const sample: Connection = { id: "sample", name: "Sample workspace", driver: "sqlite", database: "sample.db", ssl: "disable", environment: "demo" };

const record = (over: Partial<QueryTabRecord> = {}): QueryTabRecord => ({
  id: "tab-1",
  label: "SQL 1",
  connection: sample,
  schema: "main",
  completion: {},
  sql: "SELECT 1 AS a; SELECT 2 AS b;",
  execute: false,
  ...over,
});

const rows = (count: number, hasMore = false): QueryResult => ({
  columns: [{ name: "n", type: "INTEGER", nullable: false, primary: false }],
  rows: Array.from({ length: count }, (_, i) => [i + 1]),
  total: -1,
  hasMore,
  duration: 4,
  affected: 0,
});

let root: Root;
let container: HTMLDivElement;
const history = vi.fn();

async function settle() {
  for (let i = 0; i < 5; i++) await act(async () => new Promise((resolve) => setTimeout(resolve, 0)));
}

async function render(records: QueryTabRecord[], { active = records[0].id, editable = true } = {}) {
  await act(async () =>
    root.render(
      <>
        {records.map((r) => (
          <QueryTab key={r.id} record={r} active={r.id === active} editable={editable} onHistory={history} />
        ))}
      </>,
    ),
  );
  await settle();
}

/** Puts the editor's text and selection as a user would, by the first line of the tab's initial text. */
async function edit(firstLine: string, text: string, from: number, to = from) {
  const props = editors.get(firstLine)!;
  await act(async () => {
    props.onChange(text);
    props.onStatement!(statementAtCursor(text, from, to, props.engine));
  });
}

async function click(element: Element | null | undefined) {
  expect(element, "element to click").toBeTruthy();
  await act(async () => (element as HTMLElement).click());
  await settle();
}

async function choose(label: string, value: string) {
  const list = byLabel<HTMLSelectElement>(label)!;
  await act(async () => {
    list.value = value;
    list.dispatchEvent(new Event("change", { bubbles: true }));
  });
  await settle();
}

const byLabel = <T extends Element = HTMLElement>(label: string) => document.querySelector<T>(`[aria-label="${label}"]`);
const button = (text: string) => [...document.querySelectorAll<HTMLButtonElement>("button")].find((b) => b.textContent?.trim().startsWith(text));
const footer = () => container.querySelector(".query-count")?.textContent;
const alert = () => container.querySelector('[role="alert"]')?.textContent ?? "";
const cells = () => [...container.querySelectorAll('[role="cell"]:not(.row-number)')].map((cell) => cell.textContent);

function service(over: Record<string, Handler> = {}) {
  return installShell({ query: () => rows(1), tables: () => [], cancel: () => undefined, ...over });
}

beforeEach(() => {
  editors.clear();
  columnCache.clear();
  history.mockReset();
  container = document.createElement("div");
  document.body.replaceChildren(container);
  root = createRoot(container);
});

afterEach(async () => {
  await act(async () => root.unmount());
});

describe("what a run sends", () => {
  const text = "SELECT 1 AS a; SELECT 2 AS b;";
  const fire = {
    button: () => click(button("Run query")),
    "Mod+Enter": () => act(async () => window.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", ctrlKey: true, cancelable: true }))),
    "Cmd+Shift+Enter": () => act(async () => window.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", metaKey: true, shiftKey: true }))),
    "tessary:run": () => act(async () => window.dispatchEvent(new CustomEvent("tessary:run"))),
    "tessary:run run": () => act(async () => window.dispatchEvent(new CustomEvent("tessary:run", { detail: "run" }))),
    "tessary:run run-all": () => act(async () => window.dispatchEvent(new CustomEvent("tessary:run", { detail: "run-all" }))),
  };
  it.each([
    ["the run button: the statement at the cursor, trimmed", "button", 20, 20, "SELECT 2 AS b;"],
    ["Mod+Enter: the statement at the cursor", "Mod+Enter", 3, 3, "SELECT 1 AS a;"],
    ["Mod+Shift+Enter: the whole text", "Cmd+Shift+Enter", 3, 3, text],
    ["tessary:run without detail: the current statement", "tessary:run", 20, 20, "SELECT 2 AS b;"],
    ["tessary:run with another detail: the current statement", "tessary:run run", 3, 3, "SELECT 1 AS a;"],
    ["tessary:run run-all: the whole text", "tessary:run run-all", 3, 3, text],
    ["after the last ; the rest is blank: the whole text", "button", text.length, text.length, text],
    ["a selection: exactly itself", "button", 7, 13, "1 AS a"],
  ] as const)("%s", async (_, trigger, from, to, want) => {
    const shell = service();
    await render([record()]);
    await edit("SELECT 1 AS a; SELECT 2 AS b;", text, from, to);
    await fire[trigger]();
    await settle();
    const sent = shell.called("query").map((call) => call.payload);
    expect(sent).toEqual([
      { id: "sample", schema: "main", table: "", sql: want, page: 0, pageSize: 100, execute: false, requestId: expect.any(String), stream: true },
    ]);
    expect(history.mock.calls).toEqual([[want, 4, "Sample workspace"]]);
    expect(footer()).toBe("1–1 rows");
  });

  it("Mod+Enter runs what the editor reported while handling that very key, before the tab renders again", async () => {
    const shell = service();
    await render([record()]);
    await edit("SELECT 1 AS a; SELECT 2 AS b;", "SELECT 1", 8);
    const props = editors.get("SELECT 1")!;
    await act(async () => {
      // The editor takes in its last keystrokes when the key arrives, and only then is the key the tab's.
      props.onChange("SELECT 1 AS one");
      props.onStatement!("SELECT 1 AS one");
      window.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", ctrlKey: true, cancelable: true }));
    });
    await settle();
    expect(shell.called("query").map((call) => call.payload.sql)).toEqual(["SELECT 1 AS one"]);
  });

  it("Mod+Enter belongs to the tab: not from a dialog's field, not once another handler took it", async () => {
    const shell = service();
    await render([record()]);
    const press = () => {
      const event = new KeyboardEvent("keydown", { key: "Enter", ctrlKey: true, bubbles: true, cancelable: true });
      document.activeElement!.dispatchEvent(event);
      return event;
    };
    const field = document.createElement("input");
    const dialog = document.createElement("div");
    dialog.setAttribute("role", "dialog");
    dialog.append(field);
    document.body.append(dialog);
    field.focus();
    await act(async () => void press());
    const taken = (event: Event) => event.preventDefault();
    window.addEventListener("keydown", taken, true);
    field.blur();
    await act(async () => void press());
    window.removeEventListener("keydown", taken, true);
    expect(shell.called("query")).toEqual([]);

    byLabel<HTMLTextAreaElement>("SQL editor")!.focus();
    await act(async () => void press());
    await settle();
    expect(shell.called("query")).toHaveLength(1);
  });

  it("runs only in the active tab, one request at a time, and not on blank text", async () => {
    const answer = deferred<QueryResult>();
    const shell = service({ query: () => answer.promise });
    await render([record(), record({ id: "tab-2", label: "SQL 2", sql: "SELECT 'other'" })]);
    for (let i = 0; i < 2; i++) await act(async () => window.dispatchEvent(new CustomEvent("tessary:run")));
    await click(button("Cancel"));
    // Before the editor reports a cursor, the current statement is the tab's whole text.
    expect(shell.called("query").map((call) => call.payload.sql)).toEqual(["SELECT 1 AS a; SELECT 2 AS b;"]);
    expect(shell.called("cancel").map((call) => call.payload)).toEqual([{ requestId: shell.called("query")[0].payload.requestId }]);
    answer.reject(new Error("context canceled"));
    await settle();
    expect(alert()).toBe("context canceled");
    expect(button("Run query")?.disabled).toBe(false);

    await edit("SELECT 1 AS a; SELECT 2 AS b;", "  \n ", 0);
    expect(button("Run query")?.disabled).toBe(true);
    await act(async () => window.dispatchEvent(new CustomEvent("tessary:run")));
    expect(shell.called("query")).toHaveLength(1);
  });

  it("shows partial rows while the stream runs and the final page at its end", async () => {
    const last = deferred<unknown>();
    let polls = 0;
    service({
      query: () => ({ queryStream: "stream-1" }),
      queryStream: () => (++polls === 1 ? { result: rows(2), done: false, version: 3 } : last.promise),
    });
    await render([record()]);
    await click(button("Run query"));
    expect(cells()).toEqual(["1", "2"]);
    expect(footer()).toBe("Running query");
    last.resolve({ result: rows(3), done: true, version: 5 });
    // The next poll follows 60 ms after the last answer.
    await act(async () => new Promise((resolve) => setTimeout(resolve, 100)));
    await settle();
    expect(cells()).toEqual(["1", "2", "3"]);
    expect(footer()).toBe("1–3 rows");
  });

  it("a failure replaces the previous result with its message", async () => {
    let fail = false;
    service({
      query: () => {
        if (fail) throw new Error("no such table: nope");
        return rows(2);
      },
    });
    await render([record()]);
    await click(button("Run query"));
    expect(cells()).toEqual(["1", "2"]);
    fail = true;
    await click(button("Run query"));
    expect(alert()).toBe("no such table: nope");
    expect(cells()).toEqual([]);
    expect(footer()).toBe("No results");
    expect(history).toHaveBeenCalledTimes(1);
  });
});

describe("copying from the grid", () => {
  const people: QueryResult = {
    columns: ["id", "name"].map((name) => ({ name, type: "TEXT", nullable: true, primary: false })),
    rows: [[1, "Ada"], [2, null], [3, 'Bo "B"']],
    total: -1,
    hasMore: false,
    duration: 1,
    affected: 0,
  };

  it.each([
    ["Copy Rows As the selection holding the row", [[0, false], [2, true]], () => grid.props!.onCopy!("CSV", 1), '"1","Ada"\r\n"2","NULL"\r\n"3","Bo ""B"""'],
    ["Copy Rows As a row outside the selection", [[0, false]], () => grid.props!.onCopy!("CSV with Header", 2), '"id","name"\r\n"3","Bo ""B"""'],
    ["INSERT statements name the table query", [[1, false]], () => grid.props!.onCopy!("INSERT Statement", 1), 'INSERT INTO "main"."query" ("id", "name") VALUES (2, NULL);'],
    ["a cell", [], () => grid.props!.onAction!("copy", 1, 1), "NULL"],
    ["a column", [], () => grid.props!.onAction!("copyColumn", 0, 1), 'Ada\nNULL\nBo "B"'],
  ] as const)("%s", async (_, picks, perform, want) => {
    const shell = service({ query: () => people });
    await render([record()]);
    await click(button("Run query"));
    for (const [row, extend] of picks) await act(async () => grid.props!.onSelect!(row, extend, false));
    await act(async () => perform());
    await settle();
    expect(shell.methods.CopyText.mock.calls).toEqual([[want]]);
    expect(document.querySelector(".toast")).toBeNull();
  });

  it("a failed copy shows its message as the tab's error", async () => {
    const shell = service({ query: () => people });
    shell.methods.CopyText.mockRejectedValueOnce(new Error("clipboard refused"));
    await render([record()]);
    await click(button("Run query"));
    await act(async () => grid.props!.onAction!("copy", 0, 1));
    await settle();
    expect(alert()).toBe("clipboard refused");
  });
});

describe("execute mode", () => {
  const update = "UPDATE customers SET plan = 'Pro' WHERE id = 1";
  const executed: QueryResult = { columns: [], rows: [], total: 0, hasMore: false, duration: 2, affected: 1 };

  it("asks first; Cancel leaves the text unrun and Execute statement runs it", async () => {
    const shell = service({ query: () => executed });
    await render([record({ sql: update, execute: true })]);
    expect(byLabel<HTMLSelectElement>("Query execution mode")?.value).toBe("execute");
    await click(button("Run query"));
    const dialog = () => document.querySelector('[role="dialog"]');
    expect(dialog()?.textContent).toContain("Execute this statement?");
    expect(dialog()?.querySelector(".confirm-sql")?.textContent).toBe(update);
    await click([...dialog()!.querySelectorAll("button")].find((b) => b.textContent === "Cancel"));
    expect(dialog()).toBeNull();
    expect(shell.called("query")).toHaveLength(0);

    await click(button("Run query"));
    await click(button("Execute statement"));
    expect(shell.called("query").map((call) => [call.payload.sql, call.payload.execute])).toEqual([[update, true]]);
    expect(container.querySelector('[role="status"]')?.textContent).toBe("Statement completed · 1 rows affected");
    expect(history.mock.calls).toEqual([[update, 2, "Sample workspace"]]);
    for (const label of ["Previous page", "Next page", "Rows per page"]) expect(byLabel<HTMLButtonElement>(label)?.disabled, label).toBe(true);
  });

  it("a statement executed to change data is never rerun in the results mode", async () => {
    const shell = service({ query: (p) => (p.execute ? executed : rows(1)) });
    await render([record({ sql: update, execute: true })]);
    await click(button("Run query"));
    await click(button("Execute statement"));
    await edit(update, "SELECT 1 AS n", 0);
    await choose("Query execution mode", "select");
    await choose("Rows per page", "250");
    await act(async () => grid.props?.onAction?.("refresh", 0, 0));
    await settle();
    expect(shell.called("query").map((call) => [call.payload.sql, call.payload.execute])).toEqual([[update, true]]);
    expect(alert()).toBe("");
    expect(footer()).toBe("No results");
    // The size chosen meanwhile is the next run's, and that run is the editor's statement.
    await click(button("Run query"));
    expect(shell.called("query").slice(1).map((call) => [call.payload.sql, call.payload.execute, call.payload.pageSize])).toEqual([["SELECT 1 AS n", false, 250]]);
  });

  it("a tab whose connection is locked can neither choose nor run it", async () => {
    const shell = service();
    await render([record({ execute: true })], { editable: false });
    expect(button("Run query")?.disabled).toBe(true);
    expect(byLabel("Query execution mode")?.querySelector<HTMLOptionElement>('option[value="execute"]')?.disabled).toBe(true);
    await act(async () => window.dispatchEvent(new CustomEvent("tessary:run")));
    expect(document.querySelector('[role="dialog"]')).toBeTruthy();
    expect(shell.called("query")).toHaveLength(0);
  });
});

describe("paging", () => {
  it("reruns the last SQL a page on or back and at a new size, without history", async () => {
    const shell = service({ query: (p) => rows(Math.min(Number(p.pageSize), 120 * 10 - Number(p.page) * Number(p.pageSize)), true) });
    await render([record({ sql: "SELECT * FROM customers" })]);
    await click(button("Run query"));
    await edit("SELECT * FROM customers", "SELECT 'changed'", 0);
    await click(byLabel("Next page"));
    expect(footer()).toBe("101–200 rows");
    expect(container.querySelector(".query-page")?.textContent).toBe("2");
    await click(byLabel("Previous page"));
    expect(footer()).toBe("1–100 rows");
    await choose("Rows per page", "250");
    expect(footer()).toBe("1–250 rows");
    expect(shell.called("query").map(({ payload }) => [payload.sql, payload.page, payload.pageSize])).toEqual([
      ["SELECT * FROM customers", 0, 100],
      ["SELECT * FROM customers", 1, 100],
      ["SELECT * FROM customers", 0, 100],
      ["SELECT * FROM customers", 0, 250],
    ]);
    expect(history).toHaveBeenCalledTimes(1);
  });

  it("changing the page size before any run sends nothing; the next run takes it", async () => {
    const shell = service();
    await render([record()]);
    expect(byLabel<HTMLButtonElement>("Previous page")?.disabled).toBe(true);
    expect(byLabel<HTMLButtonElement>("Next page")?.disabled).toBe(true);
    await choose("Rows per page", "500");
    expect(shell.calls.filter((call) => call.method !== "tables")).toEqual([]);
    await click(button("Run query"));
    expect(shell.called("query").map((call) => call.payload.pageSize)).toEqual([500]);
  });
});

describe("when the tab goes away", () => {
  it.each([
    ["while its query runs", true],
    ["after its query finished", false],
  ])("%s it cancels its last request", async (_, pending) => {
    const answer = deferred<QueryResult>();
    const shell = service({ query: () => (pending ? answer.promise : rows(1)) });
    await render([record()]);
    await click(button("Run query"));
    const requestId = shell.called("query")[0].payload.requestId;
    await act(async () => root.render(<></>));
    await settle();
    expect(shell.called("cancel").map((call) => call.payload)).toEqual([{ requestId }]);
    answer.resolve(rows(5));
    await settle();
    expect(history).toHaveBeenCalledTimes(pending ? 0 : 1);
  });
});

describe("completion", () => {
  const tables = ["customers", "events", "orders", "products", "active_customers"].map((name) => ({ name, type: "table" }));

  it("loads every table's columns through at most three requests at once, shared by later tabs", async () => {
    let running = 0;
    let most = 0;
    const shell = service({
      tables: () => tables,
      columns: async (p) => {
        running++;
        most = Math.max(most, running);
        await new Promise((resolve) => setTimeout(resolve, 5));
        running--;
        if (p.table === "events") throw new Error("no access");
        return [{ name: `${p.table}_id` }, { name: "note" }];
      },
    });
    await render([record({ completion: { customers: ["id", "name"], gone: ["x"] } })]);
    for (let i = 0; i < 5; i++) await settle();
    expect(most).toBe(3);
    expect(editors.get("SELECT 1 AS a; SELECT 2 AS b;")?.completion).toEqual({
      customers: ["customers_id", "note"],
      events: [],
      orders: ["orders_id", "note"],
      products: ["products_id", "note"],
      active_customers: ["active_customers_id", "note"],
      gone: ["x"],
    });
    expect(shell.called("columns").map((call) => call.payload)).toHaveLength(tables.length);
    expect(shell.called("columns")[0].payload).toEqual({ id: "sample", schema: "main", table: "customers" });

    await render([record({ id: "tab-2", sql: "SELECT 'second'" })]);
    for (let i = 0; i < 3; i++) await settle();
    // Only the table whose columns failed is asked for again.
    expect(shell.called("columns").slice(tables.length).map((call) => call.payload.table)).toEqual(["events"]);
    expect(editors.get("SELECT 'second'")?.completion.orders).toEqual(["orders_id", "note"]);
  });

  it.each(["mongodb", "redis"])("a %s tab loads nothing", async (driver) => {
    const shell = service({ tables: () => tables });
    await render([record({ connection: { ...sample, driver }, sql: "{}" })]);
    expect(shell.calls).toEqual([]);
    expect(button("Run command")).toBeTruthy();
    expect(byLabel("Query execution mode")?.textContent).toContain("Execute command");
  });
});
