import { describe, expect, it, vi } from "vitest";
import type { Column, QueryResult } from "../lib/records";
import { button, byLabel, mount, run, settle, useTestRoot } from "../review/testRoot";
import { deferred, installShell, type Handler } from "../workspace/testShell";
import { ExportDialog, type ExportTarget } from "./ExportDialog";

useTestRoot();

const columns: Column[] = ["id", "name"].map((name) => ({ name, type: "text", nullable: true, primary: name === "id" }));
const page: QueryResult = { columns, rows: Array.from({ length: 100 }, (_, i) => [i, `n${i}`]), total: 250, hasMore: true, duration: 1, affected: 0 };
const browse = { id: "c1", schema: "main", table: "items", page: 1, pageSize: 100, filters: [], sort: "", desc: false };

function shell(extra: Record<string, Handler> = {}) {
  let n = 0;
  const calls = installShell({
    startExport: () => ({ id: `job${++n}`, rows: 0, state: "running", format: "csv" }),
    exportStatus: (payload) => ({ id: payload.requestId, rows: 5, state: "completed", format: "csv" }),
    cancelExport: () => true,
    columns: () => columns,
    ...extra,
  });
  const save = vi.fn(async () => true);
  (window.boundMethods as unknown as Record<string, unknown>).SaveExportJob = save;
  return { ...calls, save };
}

async function dialog(target: Partial<ExportTarget> = {}) {
  const onOpenChange = vi.fn();
  await mount(<ExportDialog open onOpenChange={onOpenChange} request={browse} name="items" driver="sqlite" {...target} />);
  return { onOpenChange };
}

const check = (label: string) => byLabel<HTMLInputElement>(label)!;
const labelled = (text: string) => [...document.querySelectorAll("label")].find((el) => el.textContent?.trim().startsWith(text))?.querySelector("input");
const formats = () => [...document.querySelectorAll('[aria-label="Export format"] button')].map((b) => b.textContent);
const exportButton = () => [...document.querySelectorAll<HTMLButtonElement>("button")].find((b) => b.textContent?.startsWith("Export "))!;

describe("ExportDialog", () => {
  it("exports the current page of a browse, or all rows", async () => {
    const calls = shell();
    const { onOpenChange } = await dialog({ result: page, columns });
    expect(labelled("Current page")?.parentElement?.textContent).toBe("Current page (100 rows)");
    await run(() => exportButton().click());
    await settle();
    expect(calls.called("startExport")[0].payload).toMatchObject({ page: 1, pageSize: 100, pageOnly: true, columns: [], format: "csv" });
    expect(calls.save.mock.calls).toEqual([["job1", "items"]]);
    expect(onOpenChange).toHaveBeenCalledWith(false);

    await run(() => labelled("All matching rows")!.click());
    await run(() => exportButton().click());
    await settle();
    expect(calls.called("startExport")[1].payload).toMatchObject({ pageOnly: false });
  });

  it("offers SQL only for a table of a SQL engine", async () => {
    shell();
    await dialog();
    expect(formats()).toEqual(["CSV", "JSON", "SQL", "EXCEL"]);
    await dialog({ request: { id: "c1", schema: "db", sql: "{}" }, driver: "mongodb", name: "query-results" });
    expect(formats()).toEqual(["CSV", "JSON", "EXCEL"]);
    await dialog({ request: { id: "c1", schema: "main", table: "items", sql: "SELECT 1" } });
    expect(formats()).toEqual(["CSV", "JSON", "EXCEL"]);
  });

  it("exports a view's SQL as structure and DROP only", async () => {
    shell();
    await dialog({ isView: true, columns });
    await run(() => button("SQL")!.click());
    expect(labelled("Data (INSERT)")).toBeUndefined();
    expect(document.body.textContent).toContain("Views export structure and DROP statements.");
    expect(exportButton().disabled).toBe(false);
    await run(() => labelled("Structure (CREATE)")!.click());
    expect(exportButton().disabled).toBe(true);
  });

  it("disables the export when every column is excluded, unless SQL without data", async () => {
    shell();
    await dialog({ columns });
    await run(() => button("Deselect all")!.click());
    expect(check("Include column id").checked).toBe(false);
    expect(exportButton().disabled).toBe(true);
    await run(() => button("SQL")!.click());
    expect(exportButton().disabled).toBe(true);
    await run(() => labelled("Data (INSERT)")!.click());
    expect(exportButton().disabled).toBe(false);
    expect(button("Select all")!.disabled).toBe(true);
    await run(() => labelled("Data (INSERT)")!.click());
    await run(() => button("Select all")!.click());
    expect(check("Include column name").checked).toBe(true);
    expect(exportButton().disabled).toBe(false);
  });

  it("sends the chosen columns by name when some are excluded", async () => {
    const calls = shell();
    await dialog({ columns });
    await run(() => check("Include column id").click());
    await run(() => exportButton().click());
    await settle();
    expect(calls.called("startExport")[0].payload.columns).toEqual(["name"]);
  });

  it("exports three tables one after another, stopping at a failure", async () => {
    const calls = shell({
      exportStatus: (payload) =>
        payload.requestId === "job2"
          ? { id: "job2", rows: 0, state: "failed", error: "disk full" }
          : { id: payload.requestId, rows: 5, state: "completed", format: "csv" },
    });
    const tables = ["a", "b", "c"].map((name) => ({ name, type: "table" }));
    await dialog({ tables, request: { id: "c1", schema: "main", table: "a", sql: "x", page: 3, pageSize: 100 } });
    await run(() => check("Export table b").click());
    await run(() => check("Export table c").click());
    expect(check("Export all tables in main").checked).toBe(true);
    const file = document.querySelector<HTMLInputElement>(".export-file-input")!;
    expect(file.value).toBe("One file per table");
    expect(file.disabled).toBe(true);
    await run(() => exportButton().click());
    await settle();
    expect(calls.called("startExport").map((call) => [call.payload.table, call.payload.page, "sql" in call.payload])).toEqual([
      ["a", 0, false],
      ["b", 0, false],
    ]);
    expect(calls.save.mock.calls).toEqual([["job1", "a"]]);
    expect(document.querySelector('[role="alert"]')?.textContent).toBe("disk full");
  });

  it("loads column lists with at most three calls at once and never waits for them", async () => {
    const pending: ReturnType<typeof deferred<Column[]>>[] = [];
    let inFlight = 0;
    let most = 0;
    const calls = shell({
      columns: async () => {
        inFlight++;
        most = Math.max(most, inFlight);
        const answer = deferred<Column[]>();
        pending.push(answer);
        try {
          return await answer.promise;
        } finally {
          inFlight--;
        }
      },
    });
    const tables = Array.from({ length: 12 }, (_, i) => ({ name: `t${i}`, type: "table" }));
    await dialog({ tables, request: { id: "c1", schema: "main", table: "t0" } });
    await run(() => check("Export all tables in main").click());
    expect(inFlight).toBe(3);
    expect(exportButton().disabled).toBe(false);
    await run(() => exportButton().click());
    await settle();
    expect(calls.called("startExport").map((call) => call.payload.columns)).toEqual(Array(12).fill([]));
    while (pending.length) {
      await run(() => pending.shift()!.resolve(columns));
    }
    expect(most).toBe(3);
    expect(calls.called("columns")).toHaveLength(12);
  });

  it("cancels a running export at its next round and refuses to close meanwhile", async () => {
    const status = deferred<unknown>();
    const calls = shell({ exportStatus: () => status.promise });
    const { onOpenChange } = await dialog({ columns });
    await run(() => exportButton().click());
    expect(document.querySelector('[role="status"]')?.textContent).toBe("Starting export…");
    await run(() => document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true })));
    expect(onOpenChange).not.toHaveBeenCalled();
    await run(() => button("Cancel")!.click());
    await run(() => status.resolve({ id: "job1", rows: 1234, state: "running" }));
    await new Promise((resolve) => setTimeout(resolve, 200));
    await settle();
    expect(document.querySelector('[role="alert"]')?.textContent).toBe("Export cancelled");
    expect(calls.called("cancelExport")).toHaveLength(1);
    expect(calls.called("exportStatus")).toHaveLength(1);
  });
});
