import "./tools.css";
import { LoaderCircle, RefreshCw } from "lucide-react";
import { useEffect, useState } from "react";
import type { Connection } from "../lib/connection";
import { errorText } from "../lib/helpers";
import type { Process } from "../lib/records";
import { callService } from "../lib/service";
import { DialogButton, DialogFrame, EmptyText, ErrorBox, SelectList } from "../ui";

export const processPollMs = 1500;

export type ProcessScope = "app" | "database";

export interface ProcessesDialogProps {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  connection: Connection;
}

/** Whole seconds since the process started, never below 0. */
export function processAge(startedAt: string, now: number): string {
  const started = Date.parse(startedAt);
  const seconds = Number.isFinite(started) ? Math.max(0, Math.round((now - started) / 1000)) : 0;
  return `${seconds}s`;
}

/** Running operations of the application or the server, with cancel. */
export function ProcessesDialog({ open, onOpenChange, connection }: ProcessesDialogProps) {
  const [scope, setScope] = useState<ProcessScope>("app");
  const [processes, setProcesses] = useState<Process[]>([]);
  const [error, setError] = useState("");
  const [cancelling, setCancelling] = useState("");
  const [refresh, setRefresh] = useState(0);
  const [waiting, setWaiting] = useState<Process>();
  const id = connection.id;

  // Each poll starts after the previous answer, so slow servers are never asked twice at once.
  useEffect(() => {
    if (!open) return;
    let alive = true;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const poll = async () => {
      try {
        const list = await callService<Process[]>("processes", { id, scope });
        if (!alive) return;
        setProcesses(list ?? []);
        setError("");
      } catch (err) {
        if (alive) setError(errorText(err));
      }
      if (alive) timer = setTimeout(() => void poll(), processPollMs);
    };
    void poll();
    return () => {
      alive = false;
      clearTimeout(timer);
    };
  }, [open, id, scope, refresh]);

  function changeScope(next: ProcessScope) {
    setWaiting(undefined);
    setProcesses([]);
    setScope(next);
  }

  async function cancel(process: Process) {
    if (cancelling) return;
    setCancelling(process.id);
    try {
      await callService("cancelProcess", { id, scope: process.source, requestId: process.id });
      setWaiting(undefined);
      setRefresh((n) => n + 1);
    } catch (err) {
      setError(errorText(err));
    } finally {
      setCancelling("");
    }
  }

  function ask(process: Process) {
    if (process.source === "database") setWaiting(process);
    else void cancel(process);
  }

  const now = Date.now();
  return (
    <DialogFrame
      open={open}
      onOpenChange={onOpenChange}
      title="Processes & queries"
      description="Live activity on this connection."
      className="processes-dialog utility-panel"
    >
      <div className="tool-controls">
        <SelectList aria-label="Process scope" value={scope} onChange={(e) => changeScope(e.target.value as ProcessScope)}>
          <option value="app">Tessary queries</option>
          <option value="database">Database sessions</option>
        </SelectList>
        <DialogButton variant="ghost" size="icon" aria-label="Refresh processes" title="Refresh processes" onClick={() => setRefresh((n) => n + 1)}>
          <RefreshCw size={15} aria-hidden />
        </DialogButton>
      </div>
      <ErrorBox>{error}</ErrorBox>
      {waiting ? (
        <div className="process-confirm" role="alertdialog" aria-label="Cancel database query">
          <p>Cancel query in database session {waiting.id}? Its current statement will be interrupted.</p>
          <div className="process-confirm-actions">
            <DialogButton variant="outline" onClick={() => setWaiting(undefined)}>
              Keep running
            </DialogButton>
            <DialogButton variant="destructive" disabled={cancelling !== ""} onClick={() => void cancel(waiting)}>
              Cancel database query
            </DialogButton>
          </div>
        </div>
      ) : null}
      <div className="panel-scroll process-list scroll-region" tabIndex={0} role="region" aria-label="Processes">
        {processes.length === 0 ? <EmptyText>No running queries.</EmptyText> : null}
        {processes.map((process) => (
          <div key={`${process.source}:${process.id}`} className="process-item">
            <div className="process-head">
              <strong>{process.source === "app" ? "Tessary" : `PID ${process.id}`}</strong>
              <span>{process.state}</span>
              <span>{processAge(process.startedAt, now)}</span>
              <span>{process.user}</span>
              <span className="spacer" />
              <DialogButton
                variant="outline"
                size="sm"
                disabled={!process.canCancel || cancelling !== ""}
                onClick={() => ask(process)}
              >
                {cancelling === process.id ? <LoaderCircle size={13} className="animate-spin" aria-hidden /> : null}
                Cancel query
              </DialogButton>
            </div>
            {process.query ? <pre className="process-query">{process.query}</pre> : <div className="process-idle">Idle session</div>}
          </div>
        ))}
      </div>
    </DialogFrame>
  );
}
