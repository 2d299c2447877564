import "./review.css";
import type { StructureKind } from "../browser/edits";
import type { StagedChange } from "../browser/stagedChanges";
import { ColumnTypeIcon } from "../grid/ColumnTypeIcon";
import { StageInput } from "../grid/StageInput";
import type { Connection } from "../lib/connection";
import type { Column } from "../lib/records";
import { cn } from "../ui";

export interface StructureViewProps {
  connection: Connection;
  table: string;
  columns: readonly Column[];
  /** The staged changes of this table. */
  changes: readonly StagedChange[];
  editable: boolean;
  onStage: (kind: StructureKind, column: Column | undefined, text: string) => void;
}

const originalName = (change: StagedChange) => (typeof change.original.name === "string" ? change.original.name : "");

/** The staged new name or type of a kind for a column ("" for the table itself). */
function stagedValue(changes: readonly StagedChange[], kind: StructureKind, name: string): string | undefined {
  const change = changes.find((entry) => entry.kind === kind && originalName(entry) === name);
  return typeof change?.values.name === "string" ? change.values.name : undefined;
}

const countWords: Record<string, string> = { mongodb: "document fields", redis: "key attributes" };
const engineNotes: Record<string, string> = {
  mongodb: "MongoDB collections have no fixed SQL columns. Edit field names and value types in each document’s JSON.",
  redis: "Redis keys have no table schema. Edit the key type and JSON value in the data view, or use native commands.",
};

/** The table's name and columns, where renames and type changes are staged. */
export function StructureView({ connection, table, columns, changes, editable, onStage }: StructureViewProps) {
  const engine = connection.driver;
  const documents = engine === "mongodb" || engine === "redis";
  const nameLabel = engine === "mongodb" ? "Collection name" : "Table name";
  return (
    <section className="structure-view" aria-label="Structure">
      <div className="structure-heading">
        <label>{nameLabel}</label>
        <StageInput
          label={nameLabel}
          value={stagedValue(changes, "rename_table", "") ?? table}
          disabled={!editable || engine === "redis"}
          onStage={(text) => onStage("rename_table", undefined, text)}
        />
        <span className="structure-count">
          {columns.length} {countWords[engine] ?? "columns"}
        </span>
      </div>
      {engineNotes[engine] ? <p className="structure-note">{engineNotes[engine]}</p> : null}
      <table className="structure-table">
        <thead>
          <tr>
            <th>Column</th>
            <th>Type</th>
            <th>Nullable</th>
            <th>Default</th>
          </tr>
        </thead>
        <tbody>
          {columns.map((column) => (
            <tr key={column.name} className={cn(changes.some((change) => originalName(change) === column.name) && "structure-changed")}>
              <td>
                <div className="structure-column">
                  <ColumnTypeIcon column={column} />
                  <StageInput
                    label={`Rename column ${column.name}`}
                    value={stagedValue(changes, "rename_column", column.name) ?? column.name}
                    disabled={!editable || documents}
                    onStage={(text) => onStage("rename_column", column, text)}
                  />
                </div>
              </td>
              <td>
                <StageInput
                  label={`Type of ${column.name}`}
                  value={stagedValue(changes, "column_type", column.name) ?? column.type}
                  disabled={!editable || documents || engine === "sqlite"}
                  onStage={(text) => onStage("column_type", column, text)}
                />
              </td>
              <td>{column.nullable ? "Yes" : "No"}</td>
              <td>{column.default === null || column.default === undefined ? "—" : String(column.default)}</td>
            </tr>
          ))}
        </tbody>
      </table>
      <p className="structure-note">
        Changes are staged for review.{" "}
        {engine === "sqlite" ? "SQLite column type changes require a table-rebuild migration." : "Type conversions can fail if existing values are incompatible."}
      </p>
    </section>
  );
}
