// The JSON code editor; its module is loaded only when a JSON value is first edited.
import { json } from "@codemirror/lang-json";
import { foldGutter, foldKeymap } from "@codemirror/language";
import { EditorState } from "@codemirror/state";
import { oneDark } from "@codemirror/theme-one-dark";
import { EditorView, highlightActiveLine, highlightActiveLineGutter, keymap, lineNumbers } from "@codemirror/view";
import { defaultKeymap, history, historyKeymap } from "@codemirror/commands";
import { useEffect, useImperativeHandle, useRef, useState, type Ref } from "react";
import { readJson, writeJson } from "../lib/json";
import { DialogButton } from "../ui";

export type JsonCheck = { ok: true; changed: boolean; text: string } | { ok: false };

export interface JsonEditorHandle {
  /** Parses the text, showing the parser's message when it fails. */
  check(): JsonCheck;
}

export interface JsonEditorProps {
  value: unknown;
  label: string;
  readOnly?: boolean;
  autoFocus?: boolean;
  /** The text as typed, and whether it differs from the text the editor opened with. */
  onStage?: (text: string, changed: boolean) => void;
  ref?: Ref<JsonEditorHandle>;
}

/** The value as the editor first shows it: pretty-printed with two spaces, numbers as written. */
export function jsonEditorText(value: unknown): string {
  if (value === null || value === undefined) return "null";
  let parsed: unknown = value;
  if (typeof value === "string") {
    try {
      parsed = readJson(value);
    } catch {
      return value;
    }
  }
  return writeJson(parsed, { indent: 2 });
}

function parseMessage(text: string): string {
  try {
    readJson(text);
    return "";
  } catch (err) {
    return err instanceof Error && err.message ? err.message : "Invalid JSON";
  }
}

export default function JsonEditor({ value, label, readOnly, autoFocus, onStage, ref }: JsonEditorProps) {
  const host = useRef<HTMLDivElement>(null);
  const view = useRef<EditorView | null>(null);
  const start = useRef(jsonEditorText(value));
  const [error, setError] = useState("");

  useEffect(() => {
    if (!host.current) return;
    const extensions = [
      lineNumbers(),
      foldGutter(),
      history(),
      keymap.of([...defaultKeymap, ...historyKeymap, ...foldKeymap]),
      json(),
      oneDark,
      EditorView.lineWrapping,
      EditorState.readOnly.of(Boolean(readOnly)),
      EditorView.editable.of(!readOnly),
      EditorView.contentAttributes.of({ "aria-label": label }),
    ];
    if (!readOnly) extensions.push(highlightActiveLine(), highlightActiveLineGutter());
    const editor = new EditorView({ parent: host.current, doc: start.current, extensions });
    view.current = editor;
    if (autoFocus) editor.focus();
    return () => {
      editor.destroy();
      view.current = null;
    };
  }, [readOnly, autoFocus, label]);

  const text = () => view.current?.state.doc.toString() ?? start.current;

  const check = (): JsonCheck => {
    const current = text();
    const message = parseMessage(current);
    setError(message);
    if (message) return { ok: false };
    return { ok: true, changed: current !== start.current, text: current };
  };

  useImperativeHandle(ref, () => ({ check }));

  const format = () => {
    const current = text();
    const message = parseMessage(current);
    setError(message);
    if (message || !view.current) return;
    const pretty = writeJson(readJson(current), { indent: 2 });
    view.current.dispatch({ changes: { from: 0, to: view.current.state.doc.length, insert: pretty } });
  };

  return (
    <div className="json-editor" onKeyDown={(e) => e.stopPropagation()}>
      <div ref={host} className="json-editor-code" />
      {error ? (
        <div className="json-editor-error" role="alert">
          {error}
        </div>
      ) : null}
      <div className="json-editor-actions">
        <DialogButton variant="outline" size="sm" onClick={format}>
          Format JSON
        </DialogButton>
        {readOnly ? null : (
          <DialogButton
            size="sm"
            onClick={() => {
              const result = check();
              if (result.ok) onStage?.(result.text, result.changed);
            }}
          >
            Stage JSON change
          </DialogButton>
        )}
      </div>
    </div>
  );
}
