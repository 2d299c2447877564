// The query tab's code editor; loaded on first use, since the editor library is large.
import { autocompletion, closeBrackets, closeBracketsKeymap, closeCompletion, completionKeymap } from "@codemirror/autocomplete";
import { defaultKeymap, history, historyKeymap, indentWithTab } from "@codemirror/commands";
import { json } from "@codemirror/lang-json";
import { MySQL, PostgreSQL, SQLite, sql, type SQLNamespace } from "@codemirror/lang-sql";
import { bracketMatching, defaultHighlightStyle, indentOnInput, syntaxHighlighting } from "@codemirror/language";
import { Compartment, EditorState, Prec, type Extension } from "@codemirror/state";
import { oneDark } from "@codemirror/theme-one-dark";
import {
  drawSelection,
  EditorView,
  highlightActiveLine,
  highlightActiveLineGutter,
  highlightSpecialChars,
  keymap,
  lineNumbers,
} from "@codemirror/view";
import { useEffect, useRef } from "react";
import { isSqlEngine } from "../lib/helpers";
import { completionIcon } from "./completionIcons";
import { statementAtCursor } from "./statements";

export interface SQLEditorProps {
  value: string;
  onChange: (text: string) => void;
  engine: string;
  /** Table name to its column names. */
  completion: Record<string, string[]>;
  schemaName: string;
  /** The text a run of the current statement sends, on every edit and selection change. */
  onStatement?: (text: string) => void;
  /** Shows the text without letting it change. */
  readOnly?: boolean;
  /** The editor's accessible name; by default the engine's kind of text. */
  label?: string;
  /** CSS height of the editor; 220 px by default. */
  height?: string;
  /** The current statement is the selection, or the whole text when nothing is selected. */
  wholeText?: boolean;
  /** A run of the text is going: the completion list gives way to its answer. */
  running?: boolean;
}

export function editorLabel(engine: string): string {
  if (engine === "mongodb") return "MongoDB command";
  if (engine === "redis") return "Redis command";
  return "SQL editor";
}

function language(engine: string, completion: Record<string, string[]>, schemaName: string): Extension {
  if (engine === "mongodb") return json();
  if (!isSqlEngine(engine)) return [];
  const dialect = engine === "postgres" ? PostgreSQL : engine === "mysql" ? MySQL : SQLite;
  const schema: SQLNamespace = schemaName ? { [schemaName]: completion } : completion;
  return sql({ dialect, schema, defaultSchema: schemaName || undefined, upperCaseKeywords: true });
}

/** The text a run sends: for SQL the statement at the cursor; a command engine reads the whole text as one. */
export function currentStatement(state: EditorState, engine: string, wholeText = false): string {
  const text = state.doc.toString();
  const { from, to } = state.selection.main;
  if (wholeText || !isSqlEngine(engine)) return from === to ? text : text.slice(from, to);
  return statementAtCursor(text, from, to, engine);
}

// Mod+Enter and Mod+Shift+Enter belong to the tab, which hears them on the window: the editor
// only keeps its own binding (a new line) from acting on them.
const runKeys = Prec.highest(
  keymap.of([
    { key: "Mod-Enter", run: () => true },
    { key: "Mod-Shift-Enter", run: () => true },
  ]),
);

const look = (height: string) =>
  EditorView.theme({
    "&": { height },
    ".cm-scroller": { overflow: "auto" },
  });

const editability = (readOnly: boolean): Extension => [EditorState.readOnly.of(readOnly), EditorView.editable.of(!readOnly)];

export default function SQLEditor({
  value,
  onChange,
  engine,
  completion,
  schemaName,
  onStatement,
  readOnly = false,
  label,
  height = "220px",
  wholeText = false,
  running = false,
}: SQLEditorProps) {
  const host = useRef<HTMLDivElement>(null);
  const view = useRef<EditorView>(undefined);
  const languageSlot = useRef(new Compartment());
  const editableSlot = useRef(new Compartment());
  const callbacks = useRef({ onChange, onStatement, engine, wholeText });
  callbacks.current = { onChange, onStatement, engine, wholeText };

  useEffect(() => {
    const state = EditorState.create({
      doc: value,
      extensions: [
        runKeys,
        lineNumbers(),
        highlightActiveLineGutter(),
        highlightActiveLine(),
        highlightSpecialChars(),
        history(),
        drawSelection(),
        indentOnInput(),
        bracketMatching(),
        closeBrackets(),
        autocompletion({ icons: false, addToOptions: [{ render: completionIcon, position: 20 }] }),
        syntaxHighlighting(defaultHighlightStyle, { fallback: true }),
        keymap.of([...closeBracketsKeymap, ...defaultKeymap, ...historyKeymap, ...completionKeymap, indentWithTab]),
        oneDark,
        look(height),
        editableSlot.current.of(editability(readOnly)),
        EditorView.contentAttributes.of({ "aria-label": label ?? editorLabel(engine) }),
        languageSlot.current.of(language(engine, completion, schemaName)),
        EditorView.updateListener.of((update) => {
          if (update.docChanged) callbacks.current.onChange(update.state.doc.toString());
          if (update.docChanged || update.selectionSet) callbacks.current.onStatement?.(currentStatement(update.state, callbacks.current.engine, callbacks.current.wholeText));
        }),
      ],
    });
    const created = new EditorView({ state, parent: host.current! });
    view.current = created;
    return () => {
      created.destroy();
      view.current = undefined;
    };
    // The editor is made once; later changes of its inputs are dispatched below.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  useEffect(() => {
    view.current?.dispatch({ effects: languageSlot.current.reconfigure(language(engine, completion, schemaName)) });
  }, [engine, completion, schemaName]);

  useEffect(() => {
    view.current?.dispatch({ effects: editableSlot.current.reconfigure(editability(readOnly)) });
  }, [readOnly]);

  useEffect(() => {
    if (running && view.current) closeCompletion(view.current);
  }, [running]);

  useEffect(() => {
    const current = view.current;
    if (current && current.state.doc.toString() !== value) {
      current.dispatch({ changes: { from: 0, to: current.state.doc.length, insert: value } });
    }
  }, [value]);

  return <div className="sql-editor" ref={host} />;
}
