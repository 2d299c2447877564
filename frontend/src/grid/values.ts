// Cell value rules shared by the grid, its editors and the table browser.
import { displayText, specialValue } from "../lib/helpers";
import { ByteString, NumberText, bytesFromText } from "../lib/json";
import type { Column } from "../lib/records";

export const rowHeight = 30;
export const rowNumberWidth = 48;
export const minColumnWidth = 60;
export const maxColumnWidth = 1600;

/** The kind a value is staged as; two values are the same edit only when kind and text agree. */
export function valueKind(value: unknown): string {
  if (value === undefined) return "default";
  if (value === null) return "null";
  const special = specialValue(value);
  if (special) return special;
  if (typeof value === "boolean") return "boolean";
  if (value instanceof ByteString) return "bytes";
  if (value instanceof NumberText) return "scalar";
  if (typeof value === "object") return "json";
  // Numbers and texts are one kind: a number typed back into a text editor is no change.
  return "scalar";
}

export function sameCellValue(a: unknown, b: unknown): boolean {
  return valueKind(a) === valueKind(b) && displayText(a) === displayText(b);
}

const wireTime = /^(\d{4,}-\d{2}-\d{2})T(\d{2}:\d{2}:\d{2}(?:\.\d+)?)(Z|[+-]\d{2}:\d{2})$/;

/** A type whose values name their zone; in every other time type the wire's "Z" is only its form. */
export function isZonedTimeColumn(type: string): boolean {
  const t = type.toLowerCase();
  if (t.includes("without time zone")) return false;
  // ClickHouse names the zone in the type: DateTime('UTC'), DateTime64(3, 'UTC').
  return t.includes("with time zone") || /\b(timestamptz|timetz)\b/.test(t) || (t.startsWith("datetime") && t.includes("'"));
}

export function isDateOnlyColumn(type: string): boolean {
  const t = type.toLowerCase();
  return t.includes("date") && !t.includes("time");
}

/**
 * A cell's text: its `displayText`, except that a time value of a date/time column reads one way
 * for every time type: date and time parted by a space, a date alone when a date column's value
 * is midnight UTC, the zone kept only where the type has one ("+00:00" for UTC).
 */
export function shownText(value: unknown, type: string): string {
  const text = displayText(value);
  if (typeof value !== "string" || !isDateTimeColumn(type)) return text;
  const time = wireTime.exec(value);
  if (!time) return text;
  const [, date, clock, zone] = time;
  if (zone === "Z" && isDateOnlyColumn(type) && clock === "00:00:00") return date;
  if (!isZonedTimeColumn(type) && zone === "Z") return `${date} ${clock}`;
  return `${date} ${clock}${zone === "Z" ? "+00:00" : zone}`;
}

/** The value as a copy or filter takes it: a time value becomes the text its cell shows. */
export function shownValue(value: unknown, type: string): unknown {
  return typeof value === "string" ? shownText(value, type) : value;
}

const fixedStringType = /^(?:(?:nullable|lowcardinality)\()*fixedstring\(/i;

/** A column of text, whose bytes that are not UTF-8 arrive as a byte string. */
const textType = /char|text|clob|json|^(?:(?:nullable|lowcardinality)\()*string\b/i;

/** The length of the UTF-8 sequence that starts at `at`, or 0 where none does. */
function utf8Length(bytes: Uint8Array, at: number): number {
  const b = bytes[at];
  if (b < 0x80) return 1;
  let n = 0;
  let low = 0x80;
  let high = 0xbf;
  if (b >= 0xc2 && b <= 0xdf) n = 2;
  else if (b >= 0xe0 && b <= 0xef) {
    n = 3;
    if (b === 0xe0) low = 0xa0;
    if (b === 0xed) high = 0x9f;
  } else if (b >= 0xf0 && b <= 0xf4) {
    n = 4;
    if (b === 0xf0) low = 0x90;
    if (b === 0xf4) high = 0x8f;
  } else return 0;
  if (at + n > bytes.length) return 0;
  for (let k = 1; k < n; k++) {
    const c = bytes[at + k];
    if (c < (k === 1 ? low : 0x80) || c > (k === 1 ? high : 0xbf)) return 0;
  }
  return n;
}

/** Bytes read as UTF-8 text, each byte that is not part of a character written as \xNN. */
export function escapedBytesText(value: ByteString): string {
  const bytes = new Uint8Array(value.hex.length / 2);
  for (let i = 0; i < bytes.length; i++) bytes[i] = parseInt(value.hex.slice(2 * i, 2 * i + 2), 16);
  const decoder = new TextDecoder();
  let out = "";
  let from = 0;
  for (let i = 0; i < bytes.length; ) {
    const n = utf8Length(bytes, i);
    if (n > 0) {
      i += n;
      continue;
    }
    out += decoder.decode(bytes.subarray(from, i)) + `\\x${value.hex.slice(2 * i, 2 * i + 2)}`;
    from = ++i;
  }
  return out + decoder.decode(bytes.subarray(from));
}

/**
 * A cell's text as the grid shows it: shownText, with the NUL padding of a fixed-length string
 * written as \0 so that it can be seen (the value itself keeps its NULs), and the bytes of a text
 * column that are not UTF-8 as text with those bytes escaped.
 */
export function cellText(value: unknown, type: string): string {
  if (value instanceof ByteString && textType.test(type)) return escapedBytesText(value);
  const text = shownText(value, type);
  return typeof value === "string" && fixedStringType.test(type) ? text.replaceAll("\0", "\\0") : text;
}

export function isBytesColumn(type: string): boolean {
  const t = type.toLowerCase();
  return t === "bytea" || t.includes("blob") || t.includes("binary");
}

/** The text a cell editor starts with: a text column's bytes that are not UTF-8 as the grid shows them. */
export function editorText(value: unknown, type: string): string {
  if (value instanceof ByteString && textType.test(type)) return escapedBytesText(value);
  return shownText(value, type);
}

/**
 * Text as escapedBytesText writes it, read back: each \xNN is that byte, the rest its UTF-8 bytes.
 * Nothing when the text escapes no byte.
 */
export function bytesFromEscapedText(text: string): ByteString | undefined {
  const escape = /\\x([0-9a-fA-F]{2})/g;
  if (!text.match(escape)) return undefined;
  const encoder = new TextEncoder();
  let hex = "";
  const addText = (part: string) => {
    for (const byte of encoder.encode(part)) hex += byte.toString(16).padStart(2, "0");
  };
  let from = 0;
  for (const match of text.matchAll(escape)) {
    addText(text.slice(from, match.index));
    hex += match[1];
    from = match.index + match[0].length;
  }
  addText(text.slice(from));
  return new ByteString(hex);
}

/**
 * The value a typed text stages: in a column of bytes (or over a byte value) a \x hex text is
 * those bytes, so that they are sent as bytes; over a text column's bytes, the escaped text the
 * editor showed is read back into bytes; any other text stays text.
 */
export function typedValue(text: string, type: string, previous: unknown): unknown {
  if (previous instanceof ByteString && textType.test(type)) return bytesFromEscapedText(text) ?? text;
  if (previous instanceof ByteString || isBytesColumn(type)) return bytesFromText(text) ?? text;
  return text;
}

export const numberFormat = new Intl.NumberFormat();

/** The rows a footer names: "F–L rows", " of " the total when it is known (F is 0 for an empty page). */
export function rowRange(page: number, pageSize: number, count: number, total = -1): string {
  const first = count === 0 ? 0 : page * pageSize + 1;
  const of = total >= 0 ? ` of ${numberFormat.format(total)}` : "";
  return `${numberFormat.format(first)}–${numberFormat.format(page * pageSize + count)}${of} rows`;
}

function widthByName(name: string): number {
  if (name === "id") return 80;
  if (name.includes("email")) return 252;
  if (name.includes("name")) return 190;
  if (name.includes("created") || name.includes("updated")) return 205;
  if (name.includes("country")) return 170;
  return 145;
}

/** One character of the rows' 12 px monospace type, rounded up over the fonts that may serve. */
const monoCharWidth = 7.3;
/** Beside a date/time value: the cell's side padding, the gap and the date control. */
const dateTimeRoom = 24 + 4 + 16;

/**
 * A column's starting width, by its name; a date/time column is at least as wide as its longest
 * text (a zoned timestamp is longer than the name's width allows).
 */
export function defaultColumnWidth(name: string, type = "", texts: readonly string[] = []): number {
  const byName = widthByName(name);
  if (!isDateTimeColumn(type)) return byName;
  const longest = texts.reduce((most, text) => Math.max(most, text.length), 0);
  if (longest === 0) return byName;
  return clampColumnWidth(Math.max(byName, Math.ceil(longest * monoCharWidth) + dateTimeRoom));
}

export function clampColumnWidth(width: number): number {
  return Math.min(maxColumnWidth, Math.max(minColumnWidth, Math.round(width)));
}

/** Widths are kept per position and name, so a moved or renamed column starts at its default. */
export function widthKey(position: number, name: string): string {
  return `${position}:${name}`;
}

export function isDateTimeColumn(type: string): boolean {
  const t = type.toLowerCase();
  if (!t.includes("date") && !t.includes("time")) return false;
  return !t.includes("[]") && !t.startsWith("array") && !t.includes("interval");
}

export function isBooleanColumn(type: string): boolean {
  return type.toLowerCase().includes("bool");
}

export function isJsonColumn(type: string): boolean {
  return type.toLowerCase().includes("json");
}

export function isObjectIdColumn(column: Pick<Column, "type">): boolean {
  return column.type === "ObjectId";
}

// Badge variants the stylesheet knows; any other value gets the plain badge.
const statusVariants = new Set(["active", "inactive", "trial"]);
const planVariants = new Set(["Pro", "Team", "Starter"]);

/** The badge's class names, drawn from a fixed set whatever the cell holds. */
export function badgeClass(kind: "status" | "plan", value: string): string {
  const base = kind === "status" ? "status-badge" : "plan-badge";
  const variants = kind === "status" ? statusVariants : planVariants;
  return variants.has(value) ? `${base} ${value}` : base;
}

/** The grid's column: the result column with the table metadata of the same name laid over it. */
export function mergeColumns(columns: readonly Column[], metadata?: readonly Column[]): Column[] {
  if (!metadata?.length) return columns.map((c) => ({ ...c }));
  const byName = new Map(metadata.map((c) => [c.name, c]));
  return columns.map((c) => ({ ...c, ...byName.get(c.name) }));
}

const stopEvent = (e: { stopPropagation(): void }) => e.stopPropagation();

/** Props that keep a control's pointer and key events from the grid row around it (portals too). */
export const keepEventsInside = {
  onClick: stopEvent,
  onDoubleClick: stopEvent,
  onPointerDown: stopEvent,
  onMouseDown: stopEvent,
  onContextMenu: stopEvent,
  onKeyDown: stopEvent,
};
