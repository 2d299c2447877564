// The texts of "Copy Rows As" (the grid lists the formats).
import { displayText, quoteIdentifier, rowsAsJson, sqlLiteral } from "../lib/helpers";
import type { Column } from "../lib/records";
import { shownValue } from "../grid/values";

export interface CopyTarget {
  engine: string;
  schema: string;
  table: string;
}

function csvField(value: unknown): string {
  return '"' + displayText(value).replaceAll('"', '""') + '"';
}

function htmlText(text: string): string {
  return text.replaceAll("&", "&amp;").replaceAll("<", "&lt;").replaceAll(">", "&gt;").replaceAll('"', "&quot;");
}

function markdownCell(text: string): string {
  return text.replaceAll("|", "\\|").replaceAll("\n", "<br>");
}

export function copyRowsAs(
  format: string,
  columns: readonly Column[],
  rows: readonly (readonly unknown[])[],
  target: CopyTarget,
): string {
  const names = columns.map((c) => c.name);
  if (format === "JSON") return rowsAsJson(columns, rows as unknown[][]);
  // Every other format writes what the cells show.
  const shown = rows.map((row) => columns.map((column, i) => shownValue(row[i], column.type)));
  const texts = () => shown.map((row) => row.map((value) => displayText(value)));
  switch (format) {
    case "CSV":
    case "CSV with Header": {
      const lines = shown.map((row) => row.map(csvField).join(","));
      if (format === "CSV with Header") lines.unshift(names.map(csvField).join(","));
      return lines.join("\r\n");
    }
    case "HTML": {
      const head = names.map((n) => `<th>${htmlText(n)}</th>`).join("");
      const body = texts()
        .map((cells) => `<tr>${cells.map((t) => `<td>${htmlText(t)}</td>`).join("")}</tr>`)
        .join("");
      return `<table><thead><tr>${head}</tr></thead><tbody>${body}</tbody></table>`;
    }
    case "Markdown Table": {
      const line = (cells: string[]) => "| " + cells.map(markdownCell).join(" | ") + " |";
      return [line(names), line(names.map(() => "---")), ...texts().map(line)].join("\n");
    }
    case "INSERT Statement": {
      const table = quoteIdentifier(target.schema, target.engine) + "." + quoteIdentifier(target.table, target.engine);
      const list = names.map((n) => quoteIdentifier(n, target.engine)).join(", ");
      return shown
        .map((row) => {
          const literals = row.map((value) => sqlLiteral(value, target.engine)).join(", ");
          return `INSERT INTO ${table} (${list}) VALUES (${literals});`;
        })
        .join("\n");
    }
    default:
      return texts()
        .map((cells) => cells.join("\t"))
        .join("\n");
  }
}
