import { ChevronsUpDown } from "lucide-react";
import { useRef, useState, type KeyboardEvent } from "react";
import type { Column } from "../lib/records";
import { DialogActions, DialogButton, DialogFrame } from "../ui";
import { keepEventsInside } from "./values";

export type PickerKind = "date" | "time" | "datetime-local";

export function pickerKind(type: string): PickerKind {
  const t = type.toLowerCase();
  if (t.includes("date") && !t.includes("time")) return "date";
  if (/^time(\s|\(|$)/.test(t)) return "time";
  return "datetime-local";
}

const datePart = String.raw`\d{4}-\d{2}-\d{2}`;
// The pickers take at most milliseconds: finer fractions are cut.
const timePart = String.raw`\d{2}:\d{2}(?::\d{2}(?:\.\d{1,3})?)?`;
const dateTimeText = new RegExp(`^(${datePart})(?:[T ](${timePart})\d*)?`);
const timeText = new RegExp(`^(${timePart})`);
const zoneSuffix = /(?:Z|[+-]\d{2}(?::?\d{2})?)$/;

/** The picker's starting text for a cell value, or "" when the value does not fit the picker. */
export function pickerStart(value: unknown, kind: PickerKind): string {
  if (typeof value !== "string") return "";
  const dated = dateTimeText.exec(value);
  if (kind === "date") return dated ? dated[1] : "";
  if (kind === "time") {
    if (dated) return dated[2] ?? "";
    return timeText.exec(value)?.[1] ?? "";
  }
  return dated?.[2] ? `${dated[1]}T${dated[2]}` : "";
}

/** The staged text of a picked value: "T" becomes a space and a date-time keeps the cell's zone. */
export function pickedValue(picked: string, kind: PickerKind, current: unknown): string {
  let text = picked.replace("T", " ");
  if (kind === "datetime-local" && typeof current === "string" && dateTimeText.exec(current)?.[2]) {
    const zone = zoneSuffix.exec(current.slice(current.search(/\d{2}:\d{2}/)));
    if (zone) text += zone[0];
  }
  return text;
}

export interface DateTimeControlProps {
  column: Column;
  value: unknown;
  onChange: (value: unknown) => void;
  onManualInput: () => void;
}

/** Opens the list's own popup where the engine can (a key press is the user's gesture). */
export function openOptions(list: HTMLSelectElement) {
  list.focus();
  try {
    (list as HTMLSelectElement & { showPicker?: () => void }).showPicker?.();
  } catch {
    // Without it the list has the focus, and Space or Alt+ArrowDown opens it.
  }
}

/** Keys on the list while it is closed: nothing is chosen until its popup is open. */
function listKey(e: KeyboardEvent<HTMLSelectElement>, back: () => void) {
  if (e.key === "Escape") {
    e.preventDefault();
    back();
  } else if (e.key === "Tab") {
    // On from the cell, as if the list had not been opened.
    back();
  } else if ((e.key === "Enter" || e.key === " ") && !e.altKey) {
    e.preventDefault();
    openOptions(e.currentTarget);
  } else if (!e.altKey && (e.key.startsWith("Arrow") || e.key.startsWith("Page") || e.key === "Home" || e.key === "End" || e.key.length === 1)) {
    // A closed list would take the next option at once: typed NOW() must not stage NULL.
    e.preventDefault();
  }
}

export function DateTimeControl({ column, value, onChange, onManualInput }: DateTimeControlProps) {
  const [picking, setPicking] = useState(false);
  const kind = pickerKind(column.type);
  const [picked, setPicked] = useState("");
  const list = useRef<HTMLSelectElement>(null);
  // The cell the control sits in takes the focus back after a choice.
  const cell = () => list.current?.closest<HTMLElement>("[data-col]");

  const choose = (choice: string) => {
    switch (choice) {
      case "null":
        onChange(null);
        cell()?.focus();
        break;
      case "default":
        onChange({ $tessaryValue: "default" });
        cell()?.focus();
        break;
      case "now":
        onChange({ $tessaryValue: "now" });
        cell()?.focus();
        break;
      case "picker":
        setPicked(pickerStart(value, kind));
        setPicking(true);
        break;
      case "manual":
        onManualInput();
        break;
    }
  };

  return (
    // The picker dialog sits in a portal; its events must not reach the row either.
    <span className="datetime-control" {...keepEventsInside}>
      <ChevronsUpDown size={12} aria-hidden />
      {/* Not a tab stop of its own (the grid is one): Alt+ArrowDown on the cell opens it. */}
      <select
        ref={list}
        tabIndex={-1}
        onKeyDown={(e) => {
          listKey(e, () => cell()?.focus());
        }}
        aria-label={`Date options for ${column.name}`}
        value=""
        onChange={(e) => {
          const choice = e.target.value;
          e.target.value = "";
          choose(choice);
        }}
      >
        <option value="" hidden>
          Date options
        </option>
        <option value="null" disabled={!column.nullable}>
          NULL
        </option>
        <option value="default">DEFAULT</option>
        <option value="now">NOW()</option>
        <option value="picker">Date Picker…</option>
        <option value="manual">Manual input…</option>
      </select>
      {picking ? (
        <DialogFrame
          open
          onOpenChange={setPicking}
          returnFocus={cell}
          title={`Date Picker · ${column.name}`}
          description="Choose a value to stage. Commit applies it to the database."
          className="small-dialog datetime-dialog"
        >
          <form
            className="datetime-form"
            onSubmit={(e) => {
              e.preventDefault();
              if (!picked) return;
              onChange(pickedValue(picked, kind, value));
              setPicking(false);
            }}
          >
            <label className="datetime-label">
              Date and time
              <input
                type={kind}
                required
                autoFocus
                step="any"
                aria-label={`Pick ${column.name}`}
                value={picked}
                onChange={(e) => setPicked(e.target.value)}
              />
            </label>
            <DialogActions>
              <span className="spacer" />
              <DialogButton variant="outline" onClick={() => setPicking(false)}>
                Cancel
              </DialogButton>
              <DialogButton type="submit" disabled={!picked}>
                Stage value
              </DialogButton>
            </DialogActions>
          </form>
        </DialogFrame>
      ) : null}
    </span>
  );
}
