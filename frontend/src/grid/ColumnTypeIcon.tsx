import { Braces, Calendar, Hash, KeyRound, Type } from "lucide-react";
import type { Column } from "../lib/records";

export type ColumnIconKind = "key" | "number" | "datetime" | "json" | "text";

export function columnIconKind(column: Pick<Column, "type" | "primary">): ColumnIconKind {
  if (column.primary) return "key";
  const type = column.type.toUpperCase();
  if (["INT", "NUM", "DEC", "REAL", "FLOAT", "DOUBLE"].some((part) => type.includes(part))) return "number";
  if (type.includes("TIME") || type.includes("DATE")) return "datetime";
  if (type.includes("JSON")) return "json";
  return "text";
}

const icons = { key: KeyRound, number: Hash, datetime: Calendar, json: Braces, text: Type };

export function ColumnTypeIcon({ column, size = 12 }: { column: Pick<Column, "type" | "primary">; size?: number }) {
  const kind = columnIconKind(column);
  const Icon = icons[kind];
  return <Icon className={`column-type-icon ${kind}`} data-kind={kind} size={size} aria-hidden />;
}
