import "./tools.css";
import { ChevronDown, ChevronRight, RefreshCw, SquareFunction } from "lucide-react";
import { useEffect, useState } from "react";
import type { Connection } from "../lib/connection";
import { errorText } from "../lib/helpers";
import type { Routine } from "../lib/records";
import { callService } from "../lib/service";
import { Button, EmptyText, LineError } from "../ui";
import { RoutineEditor, type RoutineGuardRef } from "./RoutineEditor";

/** The engines whose routines the sidebar lists. */
export const routineEngines = new Set(["postgres", "mysql", "clickhouse", "duckdb"]);

export interface RoutineListProps {
  connection: Connection;
  schema: string;
  editable: boolean;
  /** The sidebar's search text. */
  search: string;
  /** The screen's refresh counter; each growth lists the routines again. */
  refresh: number;
  onOpenQuery: (sql: string, execute: boolean) => void;
  /** Reported while the routine editor holds unsaved text. */
  onDirtyChange: (dirty: boolean) => void;
  guard?: RoutineGuardRef;
}

/** Routines whose name, a space and their arguments contain the text (any case). */
export function matchingRoutines(routines: Routine[], search: string): Routine[] {
  const needle = search.toLowerCase();
  return routines.filter((routine) => `${routine.name} ${routine.arguments}`.toLowerCase().includes(needle));
}

/** The schema's routines in the sidebar, with their editor. */
export function RoutineList(props: RoutineListProps) {
  const { connection, schema } = props;
  const id = connection.id;
  const listed = routineEngines.has(connection.driver);
  const [routines, setRoutines] = useState<Routine[]>([]);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState("");
  const [reload, setReload] = useState(0);
  const [collapsed, setCollapsed] = useState(false);
  // The editor belongs to one connection and schema; another one closes it.
  const place = `${id}\0${schema}`;
  const [opened, setOpened] = useState<{ place: string; routine: Routine }>();
  const openedRoutine = opened?.place === place ? opened.routine : undefined;

  useEffect(() => {
    if (!listed) return;
    let alive = true;
    setLoading(true);
    setError("");
    callService<Routine[]>("routines", { id, schema })
      .then(
        (list) => alive && setRoutines(list ?? []),
        (err: unknown) => {
          if (!alive) return;
          setRoutines([]);
          setError(errorText(err));
        },
      )
      .finally(() => alive && setLoading(false));
    return () => {
      alive = false;
    };
  }, [listed, id, schema, props.refresh, reload]);

  if (!listed) return null;
  const shown = matchingRoutines(routines, props.search);
  const heading = connection.driver === "duckdb" ? "Functions & macros" : "Functions";

  function body() {
    if (loading) return <EmptyText>Loading functions…</EmptyText>;
    if (error) return <LineError className="routine-error" message={error} />;
    if (shown.length === 0) return <EmptyText>{props.search ? "No matching functions." : "No saved functions."}</EmptyText>;
    return (
      <ul className="tree-list">
        {shown.map((routine) => (
          <li key={routine.id}>
            <button
              type="button"
              className="routine-item"
              title={`${routine.kind}: ${routine.name}(${routine.arguments})`}
              onClick={() => setOpened({ place, routine })}
            >
              <SquareFunction size={13} aria-hidden />
              <span className="routine-name">{routine.name}</span>
              {routine.arguments ? <small>({routine.arguments})</small> : routine.kind === "procedure" ? <small>procedure</small> : null}
            </button>
          </li>
        ))}
      </ul>
    );
  }

  return (
    <div className="tree-section routine-section">
      <div className="routine-heading">
        <button type="button" className="tree-heading" aria-label="Functions" aria-expanded={!collapsed} onClick={() => setCollapsed((c) => !c)}>
          {collapsed ? <ChevronRight size={12} aria-hidden /> : <ChevronDown size={12} aria-hidden />}
          <span>{heading}</span>
          <span className="tree-count">{routines.length}</span>
        </button>
        <Button
          variant="ghost"
          size="icon"
          className="routine-refresh"
          aria-label="Refresh functions"
          title="Refresh functions"
          disabled={loading}
          onClick={() => setReload((n) => n + 1)}
        >
          <RefreshCw size={12} aria-hidden />
        </Button>
      </div>
      {collapsed ? null : body()}
      {openedRoutine ? (
        <RoutineEditor
          key={openedRoutine.id}
          connection={connection}
          schema={schema}
          routine={openedRoutine}
          editable={props.editable}
          onClose={() => setOpened(undefined)}
          onSaved={() => {
            setOpened(undefined);
            setReload((n) => n + 1);
          }}
          onOpenQuery={props.onOpenQuery}
          onDirtyChange={props.onDirtyChange}
          guard={props.guard}
        />
      ) : null}
    </div>
  );
}
