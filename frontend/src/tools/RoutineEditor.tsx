import "./tools.css";
import { lazy, Suspense, useEffect, useRef, useState } from "react";
import type { Connection } from "../lib/connection";
import { copyToClipboard, errorText } from "../lib/helpers";
import type { Routine, RoutineSave } from "../lib/records";
import { callService } from "../lib/service";
import { DialogActions, DialogButton, DialogFrame, ErrorBox } from "../ui";

const SQLEditor = lazy(() => import("../query/SQLEditor"));

const noCompletion: Record<string, string[]> = {};

/** Lets the screen ask the open editor before it closes it (connection switch, disconnect, close, quit). */
export interface RoutineGuard {
  /** Shows the discard prompt; `then` runs after the edits were discarded. */
  confirm: (then: () => void) => void;
}

export interface RoutineGuardRef {
  current: RoutineGuard | undefined;
}

export const mysqlSaveHint = "Saving recreates this routine. Tessary validates the definition first and preserves its grants.";
export const macroHint =
  "Enter the complete CREATE MACRO statement, including defaults and any overloads. DuckDB only exposes the body below.";

export interface RoutineEditorProps {
  connection: Connection;
  schema: string;
  routine: Routine;
  editable: boolean;
  onClose: () => void;
  onSaved: () => void;
  onOpenQuery: (sql: string, execute: boolean) => void;
  onDirtyChange: (dirty: boolean) => void;
  guard?: RoutineGuardRef;
}

/** The description line: schema, kind, and for ClickHouse that functions are server-wide. */
export function routineDescription(schema: string, kind: string, engine: string): string {
  return `${schema} · ${kind.replaceAll("_", " ")}${engine === "clickhouse" ? " · server-wide" : ""}`;
}

/** One routine, shown and, when the connection is editable, edited and saved. */
export function RoutineEditor({ connection, schema, routine, editable, onClose, onSaved, onOpenQuery, onDirtyChange, guard }: RoutineEditorProps) {
  const engine = connection.driver;
  const startText = routine.complete ? routine.definition : "";
  const [editing, setEditing] = useState(false);
  const [text, setText] = useState(startText);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState("");
  const [prompt, setPrompt] = useState(false);
  const afterDiscard = useRef<(() => void) | undefined>(undefined);
  const dirty = editing && text !== startText;

  const reported = useRef(false);
  const report = useRef(onDirtyChange);
  report.current = onDirtyChange;
  useEffect(() => {
    if (reported.current === dirty) return;
    reported.current = dirty;
    report.current(dirty);
  }, [dirty]);
  useEffect(
    () => () => {
      if (reported.current) report.current(false);
    },
    [],
  );

  useEffect(() => {
    if (!dirty) return;
    const refuse = (event: BeforeUnloadEvent) => {
      event.preventDefault();
      event.returnValue = "";
    };
    window.addEventListener("beforeunload", refuse);
    return () => window.removeEventListener("beforeunload", refuse);
  }, [dirty]);

  useEffect(() => {
    if (!guard) return;
    const held: RoutineGuard = {
      confirm: (then) => {
        afterDiscard.current = then;
        setPrompt(true);
      },
    };
    guard.current = held;
    return () => {
      if (guard.current === held) guard.current = undefined;
    };
  }, [guard]);

  function requestClose() {
    if (saving) return;
    if (dirty) {
      afterDiscard.current = undefined;
      setPrompt(true);
    } else onClose();
  }

  function discard() {
    const then = afterDiscard.current;
    afterDiscard.current = undefined;
    setPrompt(false);
    report.current(false);
    reported.current = false;
    onClose();
    // The screen sees the editor closed before it goes on.
    if (then) setTimeout(then, 0);
  }

  const canSave = editing && !saving && editable && dirty && text.trim() !== "";

  async function save() {
    if (!canSave) return;
    setSaving(true);
    setError("");
    const request: RoutineSave = { id: connection.id, schema, routineId: routine.id, original: routine.definition, definition: text };
    try {
      await callService("saveRoutine", { ...request });
      reported.current = false;
      onDirtyChange(false);
      onSaved();
    } catch (err) {
      setError(errorText(err));
    } finally {
      setSaving(false);
    }
  }

  async function copyDefinition() {
    try {
      await copyToClipboard(routine.definition);
    } catch (err) {
      setError(errorText(err));
    }
  }

  // Mod+S anywhere in the sheet saves; the workspace's commit key does not see it.
  const body = useRef<HTMLDivElement>(null);
  const saveRef = useRef(save);
  saveRef.current = save;
  useEffect(() => {
    const onKey = (event: globalThis.KeyboardEvent) => {
      const mod = event.metaKey || event.ctrlKey;
      if (!mod || event.shiftKey || event.altKey || event.key.toLowerCase() !== "s") return;
      const sheet = body.current?.closest(".dialog-content");
      if (!sheet || !(event.target instanceof Node) || !sheet.contains(event.target)) return;
      event.preventDefault();
      event.stopPropagation();
      void saveRef.current();
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, []);

  const editorFallback = <div className="editor-loading">Loading editor…</div>;

  return (
    <>
      <DialogFrame
        open
        onOpenChange={(open) => !open && requestClose()}
        title={editing ? `Edit ${routine.name}` : routine.name}
        description={routineDescription(schema, routine.kind, engine)}
        className="routine-panel utility-panel"
        closeButton={!saving}
        outsideCloses={false}
      >
        <div ref={body} className="routine-body panel-scroll">
          {routine.note ? (
            <div className="error-box" role="alert">
              {routine.note}
            </div>
          ) : null}
          {editing ? (
            <>
              {engine === "mysql" ? <p className="tool-hint">{mysqlSaveHint}</p> : null}
              {!routine.complete ? <p className="tool-hint">{macroHint}</p> : null}
              <div className="routine-code">
                <Suspense fallback={editorFallback}>
                  <SQLEditor
                    value={text}
                    onChange={setText}
                    engine={engine}
                    completion={noCompletion}
                    schemaName={schema}
                    readOnly={saving}
                    label="Function definition editor"
                    height="320px"
                  />
                </Suspense>
              </div>
              <details className="routine-original">
                <summary>Original definition</summary>
                <pre className="routine-definition">{routine.definition}</pre>
              </details>
            </>
          ) : (
            <div className="routine-code">
              <Suspense fallback={editorFallback}>
                <SQLEditor
                  value={routine.definition}
                  onChange={() => undefined}
                  engine={engine}
                  completion={noCompletion}
                  schemaName={schema}
                  readOnly
                  label="Function definition"
                  height="360px"
                />
              </Suspense>
            </div>
          )}
          <ErrorBox>{error}</ErrorBox>
        </div>
        <DialogActions>
          {editing ? (
            <>
              <span className="spacer" />
              <DialogButton variant="ghost" disabled={saving} onClick={requestClose}>
                Cancel
              </DialogButton>
              <DialogButton disabled={!canSave} onClick={() => void save()}>
                {saving ? "Saving…" : "Save"}
              </DialogButton>
            </>
          ) : (
            <>
              <DialogButton variant="outline" disabled={!routine.definition} onClick={() => void copyDefinition()}>
                Copy definition
              </DialogButton>
              {routine.complete ? (
                <DialogButton
                  variant="outline"
                  onClick={() => {
                    onOpenQuery(routine.definition, false);
                    onClose();
                  }}
                >
                  Open in SQL editor
                </DialogButton>
              ) : null}
              <span className="spacer" />
              <DialogButton
                disabled={!editable || !routine.definition}
                title={editable ? undefined : "Unlock editing first"}
                onClick={() => {
                  setText(startText);
                  setEditing(true);
                }}
              >
                Edit
              </DialogButton>
            </>
          )}
        </DialogActions>
      </DialogFrame>
      <DialogFrame
        open={prompt}
        onOpenChange={(open) => !open && setPrompt(false)}
        title="Discard unsaved function edits?"
        className="small-dialog"
        // "Keep editing" goes back to the text, where Mod+S saves.
        returnFocus={() => body.current?.querySelector<HTMLElement>(".cm-content")}
      >
        <DialogActions>
          <span className="spacer" />
          <DialogButton variant="outline" onClick={() => setPrompt(false)}>
            Keep editing
          </DialogButton>
          <DialogButton variant="destructive" onClick={discard}>
            Discard edits
          </DialogButton>
        </DialogActions>
      </DialogFrame>
    </>
  );
}
