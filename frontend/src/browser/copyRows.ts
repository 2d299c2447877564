// The texts of "Copy Rows As" (the grid lists the formats).
import { displayText, quoteIdentifier, rowsAsJson, sqlLiteral } from "../lib/helpers";
import type { Column } from "../lib/records";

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
  const texts = () => rows.map((row) => columns.map((_, i) => displayText(row[i])));
  switch (format) {
    case "JSON":
      return rowsAsJson(columns, rows as unknown[][]);
    case "CSV":
    case "CSV with Header": {
      const lines = rows.map((row) => columns.map((_, i) => csvField(row[i])).join(","));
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
      return rows
        .map((row) => {
          const literals = columns.map((_, i) => sqlLiteral(row[i], target.engine)).join(", ");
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
