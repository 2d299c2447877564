import { ChevronsUpDown } from "lucide-react";
import { useState } from "react";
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

export function DateTimeControl({ column, value, onChange, onManualInput }: DateTimeControlProps) {
  const [picking, setPicking] = useState(false);
  const kind = pickerKind(column.type);
  const [picked, setPicked] = useState("");

  const choose = (choice: string) => {
    switch (choice) {
      case "null":
        onChange(null);
        break;
      case "default":
        onChange({ $tessaryValue: "default" });
        break;
      case "now":
        onChange({ $tessaryValue: "now" });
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
      {/* Pointer only: the list is invisible, and the grid is one tab stop (Enter edits the cell). */}
      <select
        tabIndex={-1}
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
