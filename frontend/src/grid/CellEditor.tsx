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

const booleanValue = (choice: string): unknown =>
  choice === "true" ? true : choice === "false" ? false : choice === "null" ? null : undefined;

/** The option a typed letter lands on: the next one after the current whose label starts with it. */
export function typeaheadChoice(choices: readonly { value: string; label: string }[], current: string, letter: string): string {
  const from = choices.findIndex((c) => c.value === current);
  for (let step = 1; step <= choices.length; step++) {
    const next = choices[(from + step) % choices.length];
    if (next.label.toLowerCase().startsWith(letter.toLowerCase())) return next.value;
  }
  return current;
}

/**
 * A list of TRUE, FALSE and NULL. The keys of a closed list would change its value at once: here
 * the arrows and Tab move between cells as in every editor, typed letters and Home or End only mark
 * an option, and Enter or Space chooses it. Alt+Arrow opens the list, where a choice acts at once.
 */
function BooleanEditor({ column, value, onChange, onDone, onNavigate, autoFocus, disabled }: CellEditorProps) {
  const settled = useRef(false);
  const start = booleanChoice(value);
  const [marked, setMarked] = useState(start);
  useEffect(() => setMarked(start), [start]);
  const choices = [
    ...(value === undefined ? [{ value: "default", label: "DEFAULT" }] : []),
    { value: "true", label: "TRUE" },
    { value: "false", label: "FALSE" },
    ...(column.nullable ? [{ value: "null", label: "NULL" }] : []),
  ];
  const choose = (choice: string) => {
    settled.current = true;
    if (choice !== start) onChange(booleanValue(choice));
    onDone?.();
  };
  return (
    <select
      className="cell-editor"
      data-stage-editor=""
      data-dirty={marked !== start ? "true" : undefined}
      aria-label={`Edit ${column.name}`}
      autoFocus={autoFocus}
      disabled={disabled}
      value={marked}
      onFocus={() => {
        settled.current = false;
      }}
      onChange={(e) => {
        // A choice in the open list (pointer, or its own keys) acts at once.
        settled.current = true;
        onChange(booleanValue(e.target.value));
        onDone?.();
      }}
      onBlur={() => {
        setMarked(start);
        if (!settled.current) onDone?.();
      }}
      onKeyDown={(e) => {
        keepKey(e);
        if (e.altKey || e.ctrlKey || e.metaKey || e.nativeEvent.isComposing) return;
        const move = direction(e);
        if (move && onNavigate) {
          e.preventDefault();
          settled.current = true;
          onNavigate(move, marked === start ? value : booleanValue(marked));
          return;
        }
        const at = choices.findIndex((c) => c.value === marked);
        let next: string | undefined;
        if (e.key === "Enter" || e.key === " ") {
          e.preventDefault();
          choose(marked);
          return;
        } else if (e.key === "Escape") {
          e.preventDefault();
          settled.current = true;
          setMarked(start);
          onDone?.();
          return;
        } else if (e.key === "ArrowDown" || e.key === "ArrowUp") {
          // Outside the grid (the row inspector) the arrows only mark the next or previous option.
          next = choices[Math.min(choices.length - 1, Math.max(0, at + (e.key === "ArrowDown" ? 1 : -1)))].value;
        } else if (e.key === "Home" || e.key === "PageUp") {
          next = choices[0].value;
        } else if (e.key === "End" || e.key === "PageDown") {
          next = choices[choices.length - 1].value;
        } else if (e.key.length === 1 && e.key !== " ") {
          next = typeaheadChoice(choices, marked, e.key);
        } else {
          return;
        }
        e.preventDefault();
        setMarked(next);
      }}
    >
      {choices.map((c) => (
        <option key={c.value} value={c.value}>
          {c.label}
        </option>
      ))}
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
