import "./review.css";
import { writeJson } from "../lib/json";
import { ChevronRight, LoaderCircle, Undo2 } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import type { StagedChange } from "../browser/stagedChanges";
import { errorText, randomUuid } from "../lib/helpers";
import { countText } from "../lib/plural";
import type { Statement } from "../lib/records";
import { callService } from "../lib/service";
import { DialogActions, DialogButton, DialogFrame, EmptyText, ErrorBox } from "../ui";
import { engineNote, fullyApplied, isPartialCommit, kindLabels, statementsByKey, statementText } from "./review";
import { SqlPreview } from "./SqlPreview";

export interface ChangeReviewDialogProps {
  editable: boolean;
  open: boolean;
  onOpenChange: (open: boolean) => void;
  commitIntent: boolean;
  /** Grows when a commit is asked for (Mod+S); the dialog commits after its preview. */
  commitRequest: number;
  /** The staged changes of the current connection, in store order. */
  changes: StagedChange[];
  connectionId: string;
  engine: string;
  onDiscard: (key: string) => void;
  onDiscardAll: () => void;
  /**
   * The keys that ran. A commit that ran in part also hands over its failure text, so that
   * nothing executed never reads as success.
   */
  onExecuted: (keys: string[], failure?: string) => void;
  onBusyChange: (busy: boolean) => void;
}

interface Preview {
  statements: Statement[];
  error: string;
  running: boolean;
}

const noPreview: Preview = { statements: [], error: "", running: false };

/** Lists the staged changes of the connection with their statements, and commits them. */
export function ChangeReviewDialog(props: ChangeReviewDialogProps) {
  const { editable, open, onOpenChange, commitIntent, commitRequest, changes, connectionId, engine } = props;
  const [preview, setPreview] = useState<Preview>(noPreview);
  const [commitError, setCommitError] = useState("");
  const [committing, setCommitting] = useState(false);
  const seenRequest = useRef(commitRequest);
  const generation = useRef(0);
  // The newest props for the answers of calls that started earlier.
  const latest = useRef(props);
  latest.current = props;

  const batch = JSON.stringify(changes);

  useEffect(() => {
    if (open) return;
    generation.current += 1;
    seenRequest.current = commitRequest;
    setCommitError("");
    setPreview(noPreview);
  }, [open, commitRequest]);

  useEffect(() => {
    if (!open) return;
    const autoCommit = commitRequest > seenRequest.current;
    seenRequest.current = commitRequest;
    const run = ++generation.current;
    const staged = latest.current.changes;
    if (staged.length === 0) {
      setPreview(noPreview);
      return;
    }
    setPreview({ statements: [], error: "", running: true });
    callService<Statement[]>("previewChanges", { id: connectionId, changes: staged }).then(
      (statements) => {
        if (run !== generation.current) return;
        const list = statements ?? [];
        setPreview({ statements: list, error: "", running: false });
        if (autoCommit) void commit(staged, list);
      },
      (err: unknown) => {
        if (run !== generation.current) return;
        setPreview({ statements: [], error: errorText(err), running: false });
      },
    );
    // The batch text stands for the list: a new but equal array previews nothing again.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [open, batch, connectionId, commitRequest]);

  const committingRef = useRef(false);
  async function commit(staged: StagedChange[], statements: Statement[]) {
    const now = latest.current;
    if (!now.editable || committingRef.current) return;
    committingRef.current = true;
    setCommitting(true);
    now.onBusyChange(true);
    setCommitError("");
    try {
      const answer = await callService<unknown>("applyChanges", { id: now.connectionId, changes: staged, requestId: randomUuid() });
      if (isPartialCommit(answer)) {
        const message = answer.error || "The commit stopped part-way";
        setCommitError(message);
        latest.current.onExecuted(fullyApplied(answer.completedKeys, statements, staged), message);
      } else {
        latest.current.onExecuted(staged.map((change) => change.key));
        latest.current.onOpenChange(false);
      }
    } catch (err) {
      setCommitError(errorText(err));
    } finally {
      committingRef.current = false;
      setCommitting(false);
      latest.current.onBusyChange(false);
    }
  }

  const byKey = statementsByKey(preview.statements);
  const count = changes.length;
  const note = engineNote(engine, changes);
  const shownError = commitError || preview.error;
  const canCommit = editable && !committing && !preview.running && !preview.error && count > 0;

  return (
    <DialogFrame
      open={open}
      onOpenChange={(next) => {
        if (!next && committing) return;
        onOpenChange(next);
      }}
      closeButton={!committing}
      title={
        <>
          {commitIntent ? "Commit changes" : "Pending changes"}
          <span className="pending-count">{count}</span>
        </>
      }
      description={`${countText(count, "change")}. Expand a change to review its SQL and values before committing.`}
      className="changes-dialog"
    >
      {note ? <p className="pending-note">{note}</p> : null}
      <ErrorBox>{shownError}</ErrorBox>
      {count === 0 ? (
        <EmptyText>No pending changes.</EmptyText>
      ) : (
        <ul className="pending-list" aria-label="Pending changes" aria-busy={preview.running}>
          {changes.map((change) => (
            <PendingItem
              key={change.key}
              change={change}
              statements={byKey.get(change.key) ?? []}
              previewing={preview.running}
              committing={committing}
              onDiscard={() => props.onDiscard(change.key)}
            />
          ))}
        </ul>
      )}
      <DialogActions>
        <DialogButton
          variant="ghost"
          disabled={committing || count === 0}
          onClick={() => {
            // What the failed commit said is about changes that are gone now.
            setCommitError("");
            props.onDiscardAll();
          }}
        >
          Discard all
        </DialogButton>
        <span className="spacer" />
        <DialogButton className="commit-button" disabled={!canCommit} onClick={() => void commit(changes, preview.statements)}>
          {committing ? <LoaderCircle className="animate-spin" aria-hidden /> : null}
          Commit {countText(count, "change")}
        </DialogButton>
      </DialogActions>
    </DialogFrame>
  );
}

interface PendingItemProps {
  change: StagedChange;
  statements: Statement[];
  previewing: boolean;
  committing: boolean;
  onDiscard: () => void;
}

function PendingItem({ change, statements, previewing, committing, onDiscard }: PendingItemProps) {
  const texts = statements.map(statementText).filter(Boolean);
  const fallback = previewing ? "Preparing SQL…" : "Preview unavailable";
  return (
    <li className={`pending-item ${change.kind}`}>
      <details className="pending-details">
        <summary>
          <ChevronRight size={14} className="pending-chevron" aria-hidden />
          <span className="change-kind">{kindLabels[change.kind] ?? change.kind}</span>
          <strong className="pending-table">
            {change.schema}.{change.table}
          </strong>
          <span className="pending-snippet">{texts.length ? texts.join(" ") : fallback}</span>
        </summary>
        <div className="pending-body">
          {texts.length === 0 ? <SqlPreview text={fallback} /> : null}
          {statements.map((statement, index) =>
            statementText(statement) ? (
              <div className="pending-statement" key={index}>
                <SqlPreview text={statementText(statement)} />
                {statement.args?.length ? (
                  <>
                    <div className="bound-label">Bound values</div>
                    <pre className="bound-values">{writeJson(statement.args, { indent: 2, bytesAsText: true })}</pre>
                  </>
                ) : null}
              </div>
            ) : null,
          )}
        </div>
      </details>
      <DialogButton
        variant="ghost"
        size="icon"
        className="pending-discard"
        aria-label={`Discard ${change.table} change`}
        disabled={committing}
        onClick={onDiscard}
      >
        <Undo2 aria-hidden />
      </DialogButton>
    </li>
  );
}
