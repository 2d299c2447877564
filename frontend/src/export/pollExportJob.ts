// One export job from start to saved file: start it, follow its status, save it through the shell.
import { boundMethods } from "../bridge/globals";
import { randomUuid } from "../lib/helpers";
import { callService, type RequestEventDetail } from "../lib/service";

export interface ExportJob {
  id: string;
  rows: number;
  state: "running" | "completed" | "failed";
  error?: string;
  exception?: boolean;
  traceId?: string;
  format: string;
}

export type ExportFormat = "csv" | "json" | "sql" | "xlsx";

export interface ExportOptions {
  gzip: boolean;
  pageOnly: boolean;
  structure: boolean;
  drop: boolean;
  data: boolean;
}

export interface ExportRun {
  request: Record<string, unknown>;
  format: ExportFormat;
  fileName: string;
  onProgress: (rows: number) => void;
  /** Asked before every status call; yes stops the job. */
  cancelled: () => boolean;
  columns: string[];
  options: ExportOptions;
}

export const exportPollMs = 150;

function announce(detail: RequestEventDetail): void {
  window.dispatchEvent(new CustomEvent<RequestEventDetail>("tessary:request", { detail }));
}

const wait = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

/** Runs one export job to its saved file and gives the number of rows written. */
export async function pollExportJob(run: ExportRun): Promise<number> {
  const job = await callService<ExportJob>("startExport", {
    ...run.request,
    // The export is an operation of its own, never the browse or query it started from.
    requestId: randomUuid(),
    execute: false,
    format: run.format,
    columns: run.columns,
    ...run.options,
  });
  const id = String(run.request.id ?? "");
  announce({ id, op: "export", phase: "start", failed: false });
  let failed = false;
  try {
    for (;;) {
      if (run.cancelled()) throw new Error("Export cancelled");
      const status = await callService<ExportJob>("exportStatus", { requestId: job.id });
      run.onProgress(status.rows ?? 0);
      if (status.state === "failed") throw new Error(status.error || "Export failed");
      if (status.state === "completed") {
        const save = boundMethods()?.SaveExportJob;
        if (!save) throw new Error("desktop bridge unavailable");
        if (!(await save(job.id, run.fileName))) throw new Error("Export cancelled");
        return status.rows ?? 0;
      }
      await wait(exportPollMs);
    }
  } catch (err) {
    failed = true;
    await callService("cancelExport", { requestId: job.id }).catch(() => undefined);
    throw err;
  } finally {
    announce({ id, op: "export", phase: "end", failed });
  }
}
