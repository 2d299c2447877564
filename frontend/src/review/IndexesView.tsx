import "./review.css";
import { ChevronRight, Plus, Undo2 } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import type { StagedChange } from "../browser/stagedChanges";
import type { Connection } from "../lib/connection";
import { errorText } from "../lib/helpers";
import type { Column, Index, IndexCatalog } from "../lib/records";
import { callService } from "../lib/service";
import { Button, cn, EmptyText, ErrorBox } from "../ui";
import { CreateIndexDialog } from "./CreateIndexDialog";
import {
  createIndexChange,
  indexChangesAllowed,
  indexCountText,
  indexKindText,
  listedIndexChange,
  stagedIndexName,
  structureStaged,
  takenIndexNames,
  type NewIndex,
} from "./indexes";

export interface IndexesViewProps {
  connection: Connection;
  schema: string;
  table: string;
  columns: readonly Column[];
  /** The staged changes of this table. */
  changes: readonly StagedChange[];
  editable: boolean;
  /** Grows after every commit: the catalog is read again. */
  refresh: number;
  onStage: (change: StagedChange) => void;
  onDiscard: (key: string) => void;
}

/** The table's index catalog, where index creation, dropping and materializing are staged. */
export function IndexesView(props: IndexesViewProps) {
  // Every connection, schema and table starts with a fresh view.
  return <IndexesPanel key={JSON.stringify([props.connection.id, props.schema, props.table])} {...props} />;
}

function IndexesPanel({ connection, schema, table, columns, changes, editable, refresh, onStage, onDiscard }: IndexesViewProps) {
  const [catalog, setCatalog] = useState<IndexCatalog>();
  const [error, setError] = useState("");
  const [retry, setRetry] = useState(0);
  const [creating, setCreating] = useState(false);
  const [busy, setBusy] = useState(false);
  const load = useRef(0);
  const scope = { connectionId: connection.id, schema, table };

  useEffect(() => {
    const run = ++load.current;
    setCatalog(undefined);
    setError("");
    if (!table) return;
    callService<IndexCatalog>("indexes", { id: connection.id, schema, table }).then(
      (answer) => {
        if (run === load.current) setCatalog(answer ?? { indexes: [], canCreate: false, note: "" });
      },
      (err: unknown) => {
        if (run === load.current) setError(errorText(err));
      },
    );
  }, [connection.id, schema, table, refresh, retry]);

  const allowed = indexChangesAllowed(editable, catalog, changes, busy);
  const structure = structureStaged(changes);
  const staged = (index: Index) =>
    changes.find((change) => (change.kind === "drop_index" || change.kind === "materialize_index") && stagedIndexName(change) === index.name);
  const creations = changes.filter((change) => change.kind === "create_index");

  /** Stages a change only after the service has prepared its statement. */
  async function check(change: StagedChange) {
    await callService("previewChanges", { id: connection.id, changes: [change] });
    onStage(change);
  }

  async function stageListed(kind: "drop_index" | "materialize_index", index: Index) {
    if (!allowed) return;
    setBusy(true);
    setError("");
    try {
      await check(listedIndexChange(scope, kind, index));
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  }

  async function stageCreation(values: NewIndex) {
    await check(createIndexChange(scope, values));
    setCreating(false);
  }

  const undo = (change: StagedChange, name: string) => (
    <Button variant="ghost" size="icon" aria-label={`Undo index change ${name}`} disabled={busy} onClick={() => onDiscard(change.key)}>
      <Undo2 aria-hidden />
    </Button>
  );

  return (
    <section className="indexes-view" aria-label="Indexes">
      <div className="indexes-heading">
        <span>{catalog ? indexCountText(catalog.indexes.length) : "Indexes"}</span>
        <span className="spacer" />
        <Button variant="ghost" size="sm" disabled={!allowed || columns.length === 0} onClick={() => setCreating(true)}>
          <Plus aria-hidden /> Create index
        </Button>
      </div>
      {error ? (
        <ErrorBox>
          <span>{error}</span>
          {!catalog ? (
            <Button variant="ghost" size="sm" onClick={() => setRetry((n) => n + 1)}>
              Retry
            </Button>
          ) : null}
        </ErrorBox>
      ) : null}
      {!catalog && !error ? <EmptyText>{table ? "Loading indexes…" : "Select a table to view its indexes."}</EmptyText> : null}
      {catalog ? (
        <>
          {catalog.note ? <p className="indexes-note">{catalog.note}</p> : null}
          {structure ? <p className="indexes-note">Commit or discard table and column changes before changing indexes.</p> : null}
          {!editable ? (
            <p className="indexes-note">{connection.readOnly ? "This connection is read-only." : "Enable editing to manage indexes."}</p>
          ) : null}
          <ul className="indexes-list">
            {catalog.indexes.map((index) => {
              const change = staged(index);
              return (
                <li key={index.name} className={cn("index-row", change && "pending")}>
                  <details>
                    <summary>
                      <ChevronRight size={14} className="index-chevron" aria-hidden />
                      <span className="index-name">{index.name}</span>
                      <span className="index-kind">{indexKindText(index)}</span>
                      <code className="index-columns">{index.columns.join(", ")}</code>
                    </summary>
                    <div className="index-details">
                      <div>
                        {index.type}
                        {index.note ? ` · ${index.note}` : ""}
                      </div>
                      {index.definition ? <pre className="index-definition">{index.definition}</pre> : null}
                      {index.protectedReason ? <div>{index.protectedReason}. Manage the constraint in the SQL editor.</div> : null}
                    </div>
                  </details>
                  <div className="index-actions">
                    {change ? (
                      <>
                        <span className="index-staged">{change.kind === "drop_index" ? "Drop staged" : "Materialize staged"}</span>
                        {undo(change, index.name)}
                      </>
                    ) : !index.primary && !index.protectedReason ? (
                      <>
                        {connection.driver === "clickhouse" ? (
                          <Button variant="ghost" size="sm" disabled={!allowed} onClick={() => void stageListed("materialize_index", index)}>
                            Materialize
                          </Button>
                        ) : null}
                        <Button
                          variant="ghost"
                          size="sm"
                          aria-label={`Drop index ${index.name}`}
                          disabled={!allowed}
                          onClick={() => void stageListed("drop_index", index)}
                        >
                          Drop
                        </Button>
                      </>
                    ) : null}
                  </div>
                </li>
              );
            })}
            {creations.map((change) => {
              const name = stagedIndexName(change);
              const listed = Array.isArray(change.values.columns) ? (change.values.columns as unknown[]).map(String) : [];
              return (
                <li key={change.key} className="index-row pending">
                  <div className="index-summary">
                    <span className="index-name">{name}</span>
                    <span className="index-kind">Create staged</span>
                    <code className="index-columns">{listed.join(", ")}</code>
                  </div>
                  <div className="index-actions">{undo(change, name)}</div>
                </li>
              );
            })}
          </ul>
          {catalog.indexes.length === 0 && creations.length === 0 ? (
            <div className="indexes-empty">No indexes on this table.</div>
          ) : (
            <p className="indexes-note">Index changes are staged for review before committing.</p>
          )}
        </>
      ) : null}
      {creating ? (
        <CreateIndexDialog
          engine={connection.driver}
          table={table}
          columns={columns}
          taken={takenIndexNames(catalog, changes)}
          disabled={!indexChangesAllowed(editable, catalog, changes, false)}
          onClose={() => setCreating(false)}
          onStage={stageCreation}
        />
      ) : null}
    </section>
  );
}
