import { Plus } from "lucide-react";
import { useState, type FormEvent } from "react";
import { errorText } from "../lib/helpers";
import type { Column } from "../lib/records";
import { DialogActions, DialogButton, DialogFrame, ErrorBox, SelectList, TextInput } from "../ui";
import { proposedIndexName, skippingIndexTypes, type NewIndex } from "./indexes";

export interface CreateIndexDialogProps {
  engine: string;
  table: string;
  columns: readonly Column[];
  /** Names of the listed indexes and of the staged creations. */
  taken: readonly string[];
  disabled: boolean;
  onClose: () => void;
  /** Checks and stages the index; a failure is shown in the dialog. */
  onStage: (values: NewIndex) => Promise<void>;
}

export function CreateIndexDialog({ engine, table, columns, taken, disabled, onClose, onStage }: CreateIndexDialogProps) {
  const clickhouse = engine === "clickhouse";
  const [typed, setTyped] = useState("");
  const [chosen, setChosen] = useState<string[]>(() => [columns[0]?.name ?? ""]);
  const [unique, setUnique] = useState(false);
  const [type, setType] = useState("minmax");
  const [granularity, setGranularity] = useState("1");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");

  const proposed = proposedIndexName(table, chosen);
  const name = typed.trim() || proposed;
  const nameTaken = taken.includes(name);
  const unchosen = columns.filter((column) => !chosen.includes(column.name));

  async function submit(event: FormEvent) {
    event.preventDefault();
    if (disabled || busy || nameTaken || chosen.some((column) => !column)) return;
    setBusy(true);
    setError("");
    try {
      await onStage({ name, columns: [...chosen], unique, type, granularity: Number(granularity) });
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  }

  return (
    <DialogFrame
      open
      onOpenChange={(open) => {
        if (!open && !busy) onClose();
      }}
      closeButton={!busy}
      title="Create index"
      description={`${table} · ${clickhouse ? "Data-skipping index" : "Columns are indexed in the order below."}`}
      className="index-create-dialog"
    >
      <form onSubmit={(event) => void submit(event)}>
        <label className="index-field">
          Name
          <TextInput aria-label="Index name" placeholder={proposed} value={typed} disabled={busy} onChange={(e) => setTyped(e.target.value)} />
        </label>
        {nameTaken ? (
          <div className="index-name-taken" role="alert">
            An index with this name already exists or is staged.
          </div>
        ) : null}
        <div className="index-field">
          Columns
          {chosen.map((column, index) => {
            const position = index + 1;
            const offered = columns.filter((entry) => entry.name === column || !chosen.includes(entry.name));
            return (
              <div className="index-column-line" key={index}>
                <span className="index-column-position">{position}</span>
                <SelectList
                  aria-label={`Index column ${position}`}
                  value={column}
                  disabled={busy}
                  onChange={(e) => setChosen((list) => list.map((entry, at) => (at === index ? e.target.value : entry)))}
                >
                  {offered.map((entry) => (
                    <option key={entry.name} value={entry.name}>
                      {entry.name}
                    </option>
                  ))}
                </SelectList>
                <DialogButton
                  variant="ghost"
                  aria-label={`Remove index column ${position}`}
                  disabled={busy || chosen.length === 1}
                  onClick={() => setChosen((list) => list.filter((_, at) => at !== index))}
                >
                  Remove
                </DialogButton>
              </div>
            );
          })}
          <div>
            <DialogButton
              variant="ghost"
              disabled={busy || unchosen.length === 0}
              onClick={() => setChosen((list) => [...list, unchosen[0].name])}
            >
              <Plus aria-hidden /> Add column
            </DialogButton>
          </div>
        </div>
        {clickhouse ? (
          <>
            <label className="index-field">
              Type
              <SelectList aria-label="Index type" value={type} disabled={busy} onChange={(e) => setType(e.target.value)}>
                {skippingIndexTypes.map((entry) => (
                  <option key={entry.value} value={entry.value}>
                    {entry.label}
                  </option>
                ))}
              </SelectList>
            </label>
            <label className="index-field">
              Granularity
              <TextInput
                type="number"
                aria-label="Index granularity"
                min={1}
                max={1024}
                step={1}
                required
                value={granularity}
                disabled={busy}
                onChange={(e) => setGranularity(e.target.value)}
              />
            </label>
          </>
        ) : (
          <label className="index-unique">
            <input type="checkbox" checked={unique} disabled={busy} onChange={(e) => setUnique(e.target.checked)} />
            Unique values
          </label>
        )}
        <ErrorBox>{error}</ErrorBox>
        <DialogActions>
          <span className="spacer" />
          <DialogButton variant="ghost" disabled={busy} onClick={onClose}>
            Cancel
          </DialogButton>
          <DialogButton type="submit" disabled={disabled || busy || nameTaken}>
            {busy ? "Checking…" : "Stage index"}
          </DialogButton>
        </DialogActions>
      </form>
    </DialogFrame>
  );
}
