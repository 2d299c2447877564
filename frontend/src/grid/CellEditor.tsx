import { lazy, Suspense, useEffect, useRef, useState, type KeyboardEvent } from "react";
import type { Column } from "../lib/records";
import { DialogFrame } from "../ui";
import type { JsonEditorHandle } from "./JsonEditor";
import { editorText, isBooleanColumn, isJsonColumn, isObjectIdColumn, keepEventsInside, typedValue } from "./values";

const JsonEditor = lazy(() => import("./JsonEditor"));

export type NavigateDirection = "up" | "down" | "next" | "previous";

export interface CellEditorProps {
  column: Column;
  value: unknown;
  onChange: (value: unknown) => void;
  onDone?: () => void;
  onNavigate?: (direction: NavigateDirection, value: unknown) => void;
  autoFocus?: boolean;
  disabled?: boolean;
}

/** Mod combinations reach the page's shortcuts; every other key stays in the editor. */
function keepKey(e: KeyboardEvent) {
  if (!e.ctrlKey && !e.metaKey) e.stopPropagation();
}

function direction(e: KeyboardEvent): NavigateDirection | undefined {
  if (e.altKey || e.ctrlKey || e.metaKey || e.nativeEvent.isComposing) return undefined;
  if (e.key === "ArrowUp") return "up";
  if (e.key === "ArrowDown") return "down";
  if (e.key === "Tab") return e.shiftKey ? "previous" : "next";
  return undefined;
}

export function CellEditor(props: CellEditorProps) {
  const { column } = props;
  if (isJsonColumn(column.type)) return <JsonCellEditor {...props} />;
  if (isBooleanColumn(column.type)) return <BooleanEditor {...props} />;
  return <TextEditor {...props} />;
}

function TextEditor({ column, value, onChange, onDone, onNavigate, autoFocus, disabled }: CellEditorProps) {
  const start = value === null || value === undefined ? "" : editorText(value, column.type);
  const [text, setText] = useState(start);
  // Text with line breaks is edited in a text area, where Shift+Enter adds a line; Shift+Enter in
  // a one-line field turns it into one.
  const [lines, setLines] = useState(start.includes("\n"));
  const settled = useRef(false);
  const input = useRef<HTMLInputElement & HTMLTextAreaElement>(null);
  const caret = useRef<number | undefined>(undefined);
  const readOnly = disabled || isObjectIdColumn(column);

  useEffect(() => setText(start), [start]);
  useEffect(() => {
    if (autoFocus) input.current?.select();
  }, [autoFocus]);
  useEffect(() => {
    const at = caret.current;
    if (at === undefined || !input.current) return;
    caret.current = undefined;
    input.current.focus();
    input.current.setSelectionRange(at, at);
  }, [lines]);

  const commit = () => {
    if (settled.current) return;
    settled.current = true;
    if (text !== start) onChange(typedValue(text, column.type, value));
    onDone?.();
  };

  const Field = lines ? "textarea" : "input";
  return (
    <Field
      ref={input}
      className={lines ? "cell-editor cell-editor-lines" : "cell-editor"}
      rows={lines ? Math.min(6, text.split("\n").length) : undefined}
      data-stage-editor=""
      data-dirty={text !== start ? "true" : undefined}
      aria-label={`Edit ${column.name}`}
      placeholder={value === undefined ? "DEFAULT" : value === null ? "NULL" : undefined}
      autoFocus={autoFocus}
      disabled={readOnly}
      value={text}
      onFocus={() => {
        settled.current = false;
      }}
      onChange={(e) => {
        settled.current = false;
        setText(e.target.value);
      }}
      onBlur={() => {
        if (caret.current === undefined) commit();
      }}
      onKeyDown={(e) => {
        keepKey(e);
        const arrows = !lines || (e.key !== "ArrowUp" && e.key !== "ArrowDown");
        const move = onNavigate && arrows ? direction(e) : undefined;
        if (move) {
          e.preventDefault();
          settled.current = true;
          onNavigate?.(move, text === start ? value : typedValue(text, column.type, value));
        } else if (e.key === "Enter" && e.shiftKey && !e.nativeEvent.isComposing) {
          if (lines) return;
          e.preventDefault();
          const from = e.currentTarget.selectionStart ?? text.length;
          const to = e.currentTarget.selectionEnd ?? from;
          settled.current = false;
          caret.current = from + 1;
          setText(text.slice(0, from) + "\n" + text.slice(to));
          setLines(true);
        } else if (e.key === "Enter" && !e.nativeEvent.isComposing) {
          e.preventDefault();
          commit();
        } else if (e.key === "Escape") {
          e.preventDefault();
          settled.current = true;
          setText(start);
          onDone?.();
        }
      }}
    />
  );
}

function booleanChoice(value: unknown): string {
  if (value === undefined) return "default";
  if (value === null) return "null";
  return value === true || value === 1 || value === "true" || value === "1" ? "true" : "false";
}

function BooleanEditor({ column, value, onChange, onDone, onNavigate, autoFocus, disabled }: CellEditorProps) {
  const settled = useRef(false);
  return (
    <select
      className="cell-editor"
      data-stage-editor=""
      aria-label={`Edit ${column.name}`}
      autoFocus={autoFocus}
      disabled={disabled}
      value={booleanChoice(value)}
      onChange={(e) => {
        settled.current = true;
        const choice = e.target.value;
        onChange(choice === "true" ? true : choice === "false" ? false : choice === "null" ? null : undefined);
        onDone?.();
      }}
      onBlur={() => {
        if (!settled.current) onDone?.();
      }}
      onKeyDown={(e) => {
        keepKey(e);
        const move = onNavigate && e.key === "Tab" ? direction(e) : undefined;
        if (move) {
          e.preventDefault();
          settled.current = true;
          onNavigate?.(move, value);
        } else if (e.key === "Escape") {
          e.preventDefault();
          settled.current = true;
          onDone?.();
        }
      }}
    >
      {value === undefined ? <option value="default">DEFAULT</option> : null}
      <option value="true">TRUE</option>
      <option value="false">FALSE</option>
      {column.nullable ? <option value="null">NULL</option> : null}
    </select>
  );
}

function inField(target: EventTarget | null): boolean {
  return target instanceof Element && Boolean(target.closest(".cm-editor, input, textarea, select"));
}

function JsonCellEditor({ column, value, onChange, onDone, onNavigate, autoFocus, disabled }: CellEditorProps) {
  const editor = useRef<JsonEditorHandle>(null);
  const stage = (text: string, changed: boolean) => {
    if (changed) onChange(text);
    onDone?.();
  };
  const body = (
    <Suspense fallback={<div className="json-editor-loading">Loading JSON editor…</div>}>
      <JsonEditor
        ref={editor}
        value={value}
        label={`Edit ${column.name}`}
        readOnly={disabled}
        autoFocus={autoFocus}
        onStage={stage}
      />
    </Suspense>
  );
  if (!autoFocus) return body;
  return (
    <DialogFrame
      open
      onOpenChange={(open) => {
        if (!open) onDone?.();
      }}
      title={column.name}
      description="Format and edit JSON. Changes are staged until Commit."
      className="json-dialog"
    >
      <div
        className="json-dialog-body"
        {...keepEventsInside}
        onKeyDownCapture={(e) => {
          const move = onNavigate ? direction(e) : undefined;
          if (!move) return;
          if ((move === "up" || move === "down") && inField(e.target)) return;
          e.preventDefault();
          e.stopPropagation();
          const checked = editor.current?.check();
          if (!checked?.ok) return;
          onNavigate?.(move, checked.changed ? checked.text : value);
        }}
      >
        {body}
      </div>
    </DialogFrame>
  );
}
