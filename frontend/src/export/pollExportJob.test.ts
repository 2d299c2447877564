import { afterEach, describe, expect, it, vi } from "vitest";
import { installShell, type Handler } from "../workspace/testShell";
import { pollExportJob, type ExportRun } from "./pollExportJob";

const events: unknown[] = [];
const listen = (event: Event) => events.push((event as CustomEvent).detail);
window.addEventListener("tessary:request", listen);
afterEach(() => {
  events.length = 0;
});

function shell(statuses: Record<string, unknown>[], extra: Record<string, Handler> = {}, saved: unknown = true) {
  const calls = installShell({
    startExport: () => ({ id: "job1", rows: 0, state: "running", format: "csv" }),
    exportStatus: () => statuses.shift() ?? { id: "job1", rows: 3, state: "completed", format: "csv" },
    cancelExport: () => true,
    ...extra,
  });
  const save = vi.fn(async () => saved);
  (window.boundMethods as unknown as Record<string, unknown>).SaveExportJob = save;
  return { ...calls, save };
}

const run = (over: Partial<ExportRun> = {}): ExportRun => ({
  request: { id: "c1", schema: "main", table: "items", page: 0, pageSize: 100, execute: true, requestId: "browse-1" },
  format: "csv",
  fileName: "items",
  onProgress: () => undefined,
  cancelled: () => false,
  columns: [],
  options: { gzip: true, pageOnly: false, structure: false, drop: false, data: false },
  ...over,
});

describe("pollExportJob", () => {
  it("starts, follows and saves a job, announcing start and end", async () => {
    const calls = shell([{ id: "job1", rows: 100, state: "running" }]);
    const progress: number[] = [];
    await expect(pollExportJob(run({ onProgress: (rows) => progress.push(rows) }))).resolves.toBe(3);
    const first = calls.called("startExport")[0].payload.requestId;
    expect(first).toMatch(/^[0-9a-f-]{36}$/);
    expect(calls.called("startExport")[0].payload).toEqual({
      id: "c1",
      schema: "main",
      table: "items",
      page: 0,
      pageSize: 100,
      requestId: first,
      execute: false,
      format: "csv",
      columns: [],
      gzip: true,
      pageOnly: false,
      structure: false,
      drop: false,
      data: false,
    });
    expect(progress).toEqual([100, 3]);
    expect(calls.save.mock.calls).toEqual([["job1", "items"]]);
    expect(calls.called("cancelExport")).toHaveLength(0);
    expect(events).toEqual([
      { id: "c1", op: "export", phase: "start", failed: false },
      { id: "c1", op: "export", phase: "end", failed: false },
    ]);
    // Each export names itself, never by the browse request's id.
    await pollExportJob(run());
    expect(calls.called("startExport")[1].payload.requestId).not.toBe(first);
  });

  it.each([
    ["a cancel before the first status", () => shell([]), { cancelled: () => true }, "Export cancelled", 0],
    ["a failed job", () => shell([{ id: "job1", rows: 0, state: "failed", error: "no such table: items" }]), {}, "no such table: items", 1],
    ["a failed job without a message", () => shell([{ id: "job1", rows: 0, state: "failed" }]), {}, "Export failed", 1],
    ["a dismissed save dialog", () => shell([], {}, false), {}, "Export cancelled", 1],
  ])("%s fails, cancels the job and ends as failed", async (_name, make, over, message, statusCalls) => {
    const calls = make();
    await expect(pollExportJob(run(over))).rejects.toThrow(message);
    expect(calls.called("exportStatus")).toHaveLength(statusCalls);
    expect(calls.called("cancelExport").map((call) => call.payload)).toEqual([{ requestId: "job1" }]);
    expect(events.at(-1)).toEqual({ id: "c1", op: "export", phase: "end", failed: true });
  });

  it("passes a start failure on without events or cancel", async () => {
    const calls = shell([], {
      startExport: () => {
        throw new Error("unsupported export format");
      },
    });
    await expect(pollExportJob(run())).rejects.toThrow("unsupported export format");
    expect(events).toEqual([]);
    expect(calls.called("cancelExport")).toHaveLength(0);
  });
});
