import { describe, expect, it, vi } from "vitest";
import type { Connection } from "../lib/connection";
import type { Process, Routine, StashEntry } from "../lib/records";
import type { SQLEditorProps } from "../query/SQLEditor";
import { button, byLabel, mount, run, settle, useTestRoot } from "../review/testRoot";
import { deferred, installShell, type Handler } from "../workspace/testShell";
import { processAge, ProcessesDialog } from "./ProcessesDialog";
import { macroHint, mysqlSaveHint, RoutineEditor, type RoutineGuardRef } from "./RoutineEditor";
import { matchingRoutines, RoutineList } from "./RoutineList";
import { noUserCatalog, roleSql, searchTables, stashEmpty, stashEmptyOff, ToolsDialog, type ToolKind } from "./ToolsDialog";

// The code editor is the browser tests' part; a text area stands in for it here.
vi.mock("../query/SQLEditor", () => ({
  default: (props: SQLEditorProps) => (
    <textarea aria-label={props.label} value={props.value} readOnly={props.readOnly} onChange={(e) => props.onChange(e.target.value)} />
  ),
}));

useTestRoot();

const pg: Connection = { id: "pg", name: "Shop", driver: "postgres", database: "shop" };
const mysql: Connection = { id: "my", name: "Legacy", driver: "mysql", database: "legacy" };
const sqlite: Connection = { id: "sample", name: "Sample workspace", driver: "sqlite", database: "sample.db" };

const text = () => document.body.textContent ?? "";
const alerts = () => [...document.querySelectorAll('[role="alert"]')].map((el) => el.textContent);

function typeText(area: HTMLTextAreaElement | HTMLInputElement, value: string) {
  const proto = area instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
  Object.getOwnPropertyDescriptor(proto, "value")!.set!.call(area, value);
  area.dispatchEvent(new Event("input", { bubbles: true }));
}

const process = (over: Partial<Process>): Process => ({
  id: "1",
  connectionId: "pg",
  source: "app",
  query: "SELECT pg_sleep(30)",
  state: "running",
  user: "tessary",
  database: "shop",
  startedAt: new Date().toISOString(),
  canCancel: true,
  ...over,
});

describe("processes dialog", () => {
  it.each([
    ["ten seconds ago", 10_000, "10s"],
    ["rounded", 1_600, "2s"],
    ["a clock ahead of the page is never negative", -5_000, "0s"],
  ])("age: %s", (_, ago, want) => {
    const now = Date.parse("2026-01-01T00:00:30Z");
    expect(processAge(new Date(now - ago).toISOString(), now)).toBe(want);
  });

  it("cancels an app request at once and asks before interrupting a database session", async () => {
    const cancelled = deferred<boolean>();
    const shell = installShell({
      processes: (p) =>
        p.scope === "app" ? [process({ id: "req-1" })] : [process({ id: "4242", source: "database", query: "" }), process({ id: "7", source: "database" })],
      cancelProcess: () => cancelled.promise,
    });
    await mount(<ProcessesDialog open onOpenChange={() => undefined} connection={pg} />);
    expect(shell.called("processes").map((c) => c.payload)).toEqual([{ id: "pg", scope: "app" }]);
    expect(text()).toContain("Tessary");

    await run(() => button("Cancel query")!.click());
    expect(shell.called("cancelProcess").map((c) => c.payload)).toEqual([{ id: "pg", scope: "app", requestId: "req-1" }]);
    // One cancel at a time.
    expect(button("Cancel query")!.disabled).toBe(true);
    cancelled.resolve(true);
    await settle();
    expect(shell.called("processes").length).toBeGreaterThanOrEqual(2);

    await run(() => {
      const scope = byLabel<HTMLSelectElement>("Process scope")!;
      scope.value = "database";
      scope.dispatchEvent(new Event("change", { bubbles: true }));
    });
    expect(shell.called("processes").at(-1)!.payload).toEqual({ id: "pg", scope: "database" });
    expect(text()).toContain("PID 4242");
    expect(text()).toContain("Idle session");
    const before = shell.called("cancelProcess").length;
    await run(() => [...document.querySelectorAll<HTMLButtonElement>("button")].find((b) => b.textContent === "Cancel query")!.click());
    expect(shell.called("cancelProcess")).toHaveLength(before);
    expect(text()).toContain("Cancel query in database session 4242? Its current statement will be interrupted.");
    await run(() => button("Cancel database query")!.click());
    expect(shell.called("cancelProcess").at(-1)!.payload).toEqual({ id: "pg", scope: "database", requestId: "4242" });
    await settle();
    expect(text()).not.toContain("Cancel query in database session");
  });

  it("keeps the list on a failed poll and shows the message", async () => {
    let fail = false;
    installShell({
      processes: () => {
        if (fail) throw new Error("permission denied for pg_stat_activity");
        return [process({ id: "req-9" })];
      },
    });
    await mount(<ProcessesDialog open onOpenChange={() => undefined} connection={pg} />);
    fail = true;
    await run(() => byLabel<HTMLButtonElement>("Refresh processes")!.click());
    expect(alerts()).toEqual(["permission denied for pg_stat_activity"]);
    expect(text()).toContain("Tessary");
  });
});

const entry = (id: string, status: string, sql: string): StashEntry => ({
  id,
  connectionId: "pg",
  createdAt: "2026-01-01T10:00:00Z",
  expiresAt: "2026-01-01T10:15:00Z",
  status,
  sql,
  rows: 1,
});

function tools(kind: ToolKind, connection: Connection, handlers: Record<string, Handler>, tables = ["customers", "orders"]) {
  const shell = installShell(handlers);
  const opened: unknown[][] = [];
  const tablesOpened: string[] = [];
  const closed = vi.fn();
  const node = (
    <ToolsDialog
      kind={kind}
      onClose={closed}
      connection={connection}
      schema="public"
      tables={tables.map((name) => ({ name, type: "BASE TABLE" }))}
      onOpenQuery={(...args) => opened.push(args)}
      onOpenTable={(name) => tablesOpened.push(name)}
    />
  );
  return { shell, opened, tablesOpened, closed, node };
}

describe("stash tool", () => {
  it("lists the newest first and opens only a committed entry's recovery SQL, as a whole script", async () => {
    const restore = 'UPDATE "public"."customers" SET "name" = \'Ada\' WHERE "id" = 1;\n';
    const t = tools("stash", pg, { stash: () => [entry("1", "committed", restore), entry("2", "rolled back", "DELETE;\n")], clearStash: () => true });
    await mount(t.node);
    expect(t.shell.called("stash").map((c) => c.payload)).toEqual([{ id: "pg", schema: "public" }]);
    const options = [...document.querySelectorAll('[role="option"]')];
    expect(options.map((o) => o.textContent)).toEqual([expect.stringContaining("rolled back"), expect.stringContaining("committed")]);
    expect(button("Open recovery SQL")!.disabled).toBe(true);

    await run(() => (options[1] as HTMLElement).click());
    expect(byLabel("Recovery SQL")!.textContent).toBe(restore);
    await run(() => button("Open recovery SQL")!.click());
    expect(t.opened).toEqual([[restore, true, { runWhole: true }]]);
    expect(t.closed).toHaveBeenCalled();
  });

  it.each([
    ["off", false, stashEmptyOff],
    ["on: nothing to enable", true, stashEmpty],
  ])("empty stash with the stash %s", async (_, stashEnabled, want) => {
    const t = tools("stash", pg, { stash: () => [], settings: () => ({ stashEnabled, stashMinutes: 15 }) });
    await mount(t.node);
    expect(document.querySelector(".empty-small")!.textContent).toBe(want);
  });

  it("clears the stash and shows the empty text", async () => {
    const t = tools("stash", pg, { stash: () => [entry("1", "pending", "x;\n")], clearStash: () => true });
    await mount(t.node);
    expect(button("Open recovery SQL")!.disabled).toBe(true);
    await run(() => button("Clear stash")!.click());
    expect(t.shell.called("clearStash").map((c) => c.payload)).toEqual([{ id: "pg" }]);
    expect(text()).toContain(stashEmptyOff);
    expect(button("Clear stash")!.disabled).toBe(true);
    expect(button("Copy statements")!.disabled).toBe(true);
  });
});

describe("users tool", () => {
  it.each([
    ["postgres", "CREATE", 'a"b', 'CREATE ROLE "a""b";'],
    ["mysql", "DROP", " reporting ", "DROP ROLE `reporting`;"],
  ] as const)("%s %s ROLE quotes the name", (engine, verb, name, want) => {
    expect(roleSql(verb, name, engine)).toBe(want);
  });

  it("shows the server's accounts with NULLs and opens role SQL for review", async () => {
    const t = tools("users", mysql, {
      query: () => ({
        columns: [{ name: "User" }, { name: "Host" }, { name: "account_locked" }],
        rows: [["root", "localhost", null]],
        total: -1,
        hasMore: false,
        duration: 1,
        affected: 0,
      }),
    });
    await mount(t.node);
    expect(t.shell.called("query")[0].payload).toMatchObject({
      id: "my",
      schema: "public",
      sql: "SELECT User, Host, account_locked, password_expired FROM mysql.user ORDER BY User, Host",
      page: 0,
      pageSize: 1000,
    });
    expect([...document.querySelectorAll("td")].map((td) => td.textContent)).toEqual(["root", "localhost", "NULL"]);
    expect(button("Create role SQL")!.disabled).toBe(true);
    await run(() => typeText(document.querySelector<HTMLInputElement>("#role-name")!, "auditor"));
    await run(() => button("Create role SQL")!.click());
    expect(t.opened).toEqual([["CREATE ROLE `auditor`;", true, undefined]]);
  });

  it("shows the engine's refusal instead of a blank table", async () => {
    const t = tools("users", { ...pg, driver: "clickhouse" }, { query: () => Promise.reject(new Error("Table system.users doesn't exist")) });
    await mount(t.node);
    expect(alerts()).toEqual(["Table system.users doesn't exist"]);
    const other = tools("users", sqlite, {});
    await mount(other.node);
    expect(alerts()).toEqual([noUserCatalog]);
    expect(other.shell.called("query")).toEqual([]);
    // The message alone: nothing to write role SQL with.
    expect(byLabel("Role name")).toBeNull();
    expect(button("Create role SQL")).toBeUndefined();
    expect(text()).not.toContain("Account names and privileges");
  });
});

describe("search tool", () => {
  it.each([
    ["an empty search lists every table with all its columns", "", [{ table: "customers", columns: ["id", "email"] }, { table: "orders", columns: ["id", "total"] }]],
    ["a column name matches, any case", "EMA", [{ table: "customers", columns: ["email"] }]],
    ["a table name matches without columns", "ord", [{ table: "orders", columns: [] }]],
    ["nothing matches", "zzz", []],
  ])("%s", (_, search, want) => {
    const tables = [{ name: "customers", type: "table" }, { name: "orders", type: "table" }];
    expect(searchTables(tables, { customers: ["id", "email"], orders: ["id", "total"] }, search)).toEqual(want);
  });

  it("loads the column lists three at a time, goes on past a failure and opens a hit pinned", async () => {
    let running = 0;
    let most = 0;
    const names = ["a", "b", "c", "d", "e", "f"];
    const t = tools(
      "search",
      pg,
      {
        columns: async (p) => {
          running++;
          most = Math.max(most, running);
          await new Promise((resolve) => setTimeout(resolve, 1));
          running--;
          if (p.table === "b") throw new Error("permission denied for table b");
          return [{ name: `${p.table}_col` }];
        },
      },
      names,
    );
    await mount(t.node);
    for (let i = 0; i < 5; i++) await settle();
    expect(t.shell.called("columns").map((c) => c.payload.table)).toEqual(names);
    expect(most).toBe(3);
    expect(alerts()).toEqual(["permission denied for table b"]);
    // A search that finds nothing says so instead of leaving the panel blank.
    await run(() => typeText(byLabel<HTMLInputElement>("Search table and column names")!, "zzz"));
    expect(document.querySelector(".search-results")?.textContent).toBe("No matching tables or columns.");
    await run(() => typeText(byLabel<HTMLInputElement>("Search table and column names")!, "f_c"));
    const hits = [...document.querySelectorAll<HTMLButtonElement>(".search-result")];
    expect(hits.map((hit) => hit.textContent)).toEqual(["ff_col"]);
    await run(() => hits[0].click());
    expect(t.tablesOpened).toEqual(["f"]);
    expect(t.closed).toHaveBeenCalled();
  });
});

const fn = (over: Partial<Routine> = {}): Routine => ({
  id: "16401",
  name: "add_one",
  kind: "function",
  arguments: "x integer",
  definition: "CREATE OR REPLACE FUNCTION public.add_one(x integer) RETURNS integer LANGUAGE sql AS $$ SELECT x + 1 $$",
  complete: true,
  ...over,
});

describe("routine list", () => {
  it("filters by name and arguments and names the empty list after the search", async () => {
    const routines = [fn(), fn({ id: "2", name: "archive_orders", kind: "procedure", arguments: "" })];
    expect(matchingRoutines(routines, "INTEGER").map((r) => r.name)).toEqual(["add_one"]);
    installShell({ routines: () => routines });
    const props = { connection: pg, schema: "public", editable: true, refresh: 0, onOpenQuery: () => undefined, onDirtyChange: () => undefined };
    await mount(<RoutineList {...props} search="" />);
    expect([...document.querySelectorAll(".routine-item")].map((item) => [item.textContent, item.getAttribute("title")])).toEqual([
      ["add_one(x integer)", "function: add_one(x integer)"],
      ["archive_ordersprocedure", "procedure: archive_orders()"],
    ]);
    await mount(<RoutineList {...props} search="nothing" />);
    expect(text()).toContain("No matching functions.");
    await mount(<RoutineList {...props} connection={sqlite} search="" />);
    expect(text()).toBe("");
  });
});

function editor(routine: Routine, connection = pg, over: { editable?: boolean; guard?: RoutineGuardRef } = {}) {
  const dirty: boolean[] = [];
  const closed = vi.fn();
  const saved = vi.fn();
  const node = (
    <RoutineEditor
      connection={connection}
      schema="public"
      routine={routine}
      editable={over.editable ?? true}
      onClose={closed}
      onSaved={saved}
      onOpenQuery={() => undefined}
      onDirtyChange={(d) => dirty.push(d)}
      guard={over.guard}
    />
  );
  return { node, dirty, closed, saved };
}

const code = () => byLabel<HTMLTextAreaElement>("Function definition editor")!;

describe("routine editor", () => {
  it("saves only a changed, non-blank text and sends what it loaded as the original", async () => {
    const shell = installShell({ saveRoutine: () => undefined });
    const e = editor(fn());
    await mount(e.node);
    await run(() => button("Edit")!.click());
    expect(document.querySelector(".dialog-title")!.textContent).toBe("Edit add_one");
    expect(button("Save")!.disabled).toBe(true);
    await run(() => typeText(code(), "   "));
    expect(button("Save")!.disabled).toBe(true);
    const changed = fn().definition.replace("x + 1", "x + 2");
    await run(() => typeText(code(), changed));
    expect(e.dirty).toEqual([true]);
    // Mod+S inside the sheet saves.
    await run(() => code().dispatchEvent(new KeyboardEvent("keydown", { key: "s", ctrlKey: true, bubbles: true, cancelable: true })));
    expect(shell.called("saveRoutine").map((c) => c.payload)).toEqual([
      { id: "pg", schema: "public", routineId: "16401", original: fn().definition, definition: changed },
    ]);
    expect(e.saved).toHaveBeenCalled();
    expect(e.dirty).toEqual([true, false]);
  });

  it("keeps the text and shows the refusal of a failed save", async () => {
    installShell({ saveRoutine: () => Promise.reject(new Error("keep the existing parameter signature when saving")) });
    const e = editor(fn());
    await mount(e.node);
    await run(() => button("Edit")!.click());
    await run(() => typeText(code(), "CREATE FUNCTION public.add_one(y integer) RETURNS integer AS $$ SELECT 1 $$"));
    await run(() => button("Save")!.click());
    expect(alerts()).toEqual(["keep the existing parameter signature when saving"]);
    expect(code().value).toContain("(y integer)");
    expect(e.saved).not.toHaveBeenCalled();
  });

  it.each([
    ["MySQL shows the recreate hint", mysql, fn(), [mysqlSaveHint], fn().definition],
    ["a DuckDB macro starts empty with the whole-statement hint", { ...pg, driver: "duckdb" }, fn({ complete: false, definition: "x + 1" }), [macroHint], ""],
  ])("%s", async (_, connection, routine, hints, start) => {
    installShell({});
    await mount(editor(routine, connection).node);
    await run(() => button("Edit")!.click());
    expect([...document.querySelectorAll(".tool-hint")].map((p) => p.textContent)).toEqual(hints);
    expect(code().value).toBe(start);
  });

  it("cannot be edited while the connection is locked", async () => {
    installShell({});
    await mount(editor(fn(), pg, { editable: false }).node);
    expect(button("Edit")!.disabled).toBe(true);
    expect(button("Edit")!.title).toBe("Unlock editing first");
  });

  it("asks before dropping unsaved text, and goes on with what the screen asked after a discard", async () => {
    installShell({});
    const guard: RoutineGuardRef = { current: undefined };
    const e = editor(fn(), pg, { guard });
    await mount(e.node);
    await run(() => button("Edit")!.click());
    await run(() => typeText(code(), "CREATE FUNCTION public.add_one(x integer) RETURNS integer AS $$ SELECT 3 $$"));

    await run(() => button("Cancel")!.click());
    expect(text()).toContain("Discard unsaved function edits?");
    await run(() => button("Keep editing")!.click());
    expect(e.closed).not.toHaveBeenCalled();

    const then = vi.fn();
    await run(() => guard.current!.confirm(then));
    expect(text()).toContain("Discard unsaved function edits?");
    await run(() => button("Discard edits")!.click());
    expect(e.closed).toHaveBeenCalled();
    expect(e.dirty).toEqual([true, false]);
    expect(then).toHaveBeenCalled();
  });
});
