import type { Column } from "../lib/records";
import { ColumnTypeIcon } from "../grid/ColumnTypeIcon";
import { DialogActions, DialogButton, DialogFrame } from "../ui";

export interface ColumnChooserProps {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  columns: readonly Column[];
  hidden: readonly string[];
  onHiddenChange: (hidden: string[]) => void;
}

export function ColumnChooser({ open, onOpenChange, columns, hidden, onHiddenChange }: ColumnChooserProps) {
  return (
    <DialogFrame
      open={open}
      onOpenChange={onOpenChange}
      title="Visible columns"
      description="Choose which fields appear in the results grid."
      className="small-dialog column-chooser"
    >
      <div className="column-chooser-list">
        {columns.map((column) => {
          const shown = !hidden.includes(column.name);
          return (
            <label key={column.name} className="column-chooser-item">
              <input
                type="checkbox"
                checked={shown}
                onChange={() =>
                  onHiddenChange(shown ? [...hidden, column.name] : hidden.filter((name) => name !== column.name))
                }
              />
              <ColumnTypeIcon column={column} />
              <span className="column-chooser-name">{column.name}</span>
              <span className="column-chooser-type">{column.type.toLowerCase()}</span>
            </label>
          );
        })}
      </div>
      <DialogActions>
        <DialogButton variant="outline" onClick={() => onHiddenChange([])}>
          Show all
        </DialogButton>
        <span className="spacer" />
        <DialogButton onClick={() => onOpenChange(false)}>Done</DialogButton>
      </DialogActions>
    </DialogFrame>
  );
}
