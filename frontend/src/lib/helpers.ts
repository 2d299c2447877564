// Small helpers every screen shares: labels, value text, quoting for the page's copy formats,
// the clipboard, random ids and the platform tests.
import { boundMethods, nativePlatform } from "../bridge/globals";
import { ByteString, NumberText, writeJson } from "./json";

export type SpecialKind = "default" | "now";

/** A staged value that stands for the column default or the current time. */
export interface SpecialValue {
  $tessaryValue: SpecialKind;
}

export function errorText(err: unknown): string {
  if (err instanceof Error) return err.message;
  return String(err);
}

const engineLabels: Record<string, string> = {
  postgres: "PostgreSQL",
  mysql: "MySQL",
  sqlite: "SQLite",
  duckdb: "DuckDB",
  clickhouse: "ClickHouse",
  mongodb: "MongoDB",
  redis: "Redis",
};

export function engineLabel(engine: string): string {
  return Object.hasOwn(engineLabels, engine) ? engineLabels[engine] : engine;
}

export function isSqlEngine(engine: string): boolean {
  return engine !== "mongodb" && engine !== "redis";
}

export function specialValue(value: unknown): SpecialKind | undefined {
  if (value === null || typeof value !== "object" || Array.isArray(value)) return undefined;
  const keys = Object.keys(value);
  if (keys.length !== 1 || keys[0] !== "$tessaryValue") return undefined;
  const kind = (value as SpecialValue).$tessaryValue;
  return kind === "default" || kind === "now" ? kind : undefined;
}

export function displayText(value: unknown): string {
  const special = specialValue(value);
  if (special === "now") return "NOW()";
  if (special === "default" || value === undefined) return "DEFAULT";
  if (value === null) return "NULL";
  if (value instanceof NumberText || value instanceof ByteString) return value.toString();
  if (typeof value === "object") return writeJson(value);
  return String(value);
}

export function rowsAsJson(columns: readonly { name: string }[], rows: readonly unknown[][]): string {
  const records = rows.map((row) => {
    const record: Record<string, unknown> = {};
    columns.forEach((column, index) => {
      record[column.name] = row[index];
    });
    return record;
  });
  return writeJson(records, { indent: 2, bytesAsText: true });
}

export function tupleKey(a: unknown, b: unknown, c: unknown, d: unknown): string {
  return JSON.stringify([a, b, c, d]);
}

/** Engines whose string literals treat a backslash as an escape. */
function backslashEscapes(engine: string): boolean {
  return engine === "mysql" || engine === "clickhouse";
}

export function quoteIdentifier(name: string, engine: string): string {
  // Backquoted names have no backslash escapes; ClickHouse's double-quoted names do.
  if (engine === "mysql") return "`" + name.replaceAll("`", "``") + "`";
  const body = engine === "clickhouse" ? name.replaceAll("\\", "\\\\") : name;
  return '"' + body.replaceAll('"', '""') + '"';
}

/** Bytes as the engine writes them; PostgreSQL reads its own \x text. */
function bytesLiteral(value: ByteString, engine: string): string | undefined {
  if (engine === "duckdb") return `from_hex('${value.hex}')`;
  if (engine === "clickhouse") return `unhex('${value.hex}')`;
  if (engine === "postgres") return undefined;
  return `X'${value.hex}'`;
}

export function sqlLiteral(value: unknown, engine: string): string {
  if (value === null || value === undefined) return "NULL";
  if (typeof value === "number" || typeof value === "bigint" || value instanceof NumberText) return String(value);
  if (value instanceof ByteString) {
    const literal = bytesLiteral(value, engine);
    if (literal) return literal;
  }
  if (typeof value === "boolean") return value ? "TRUE" : "FALSE";
  let text = displayText(value);
  if (backslashEscapes(engine)) text = text.replaceAll("\\", "\\\\");
  return "'" + text.replaceAll("'", "''") + "'";
}

function copyWithTextArea(text: string): void {
  const area = document.createElement("textarea");
  area.value = text;
  area.setAttribute("readonly", "");
  Object.assign(area.style, { position: "fixed", top: "0", left: "0", opacity: "0" });
  const host = document.querySelector("dialog[open], [role='dialog']") ?? document.body;
  host.appendChild(area);
  try {
    area.select();
    if (!document.execCommand("copy")) {
      throw new Error("Copy unavailable. Select the text and copy it manually.");
    }
  } finally {
    area.remove();
  }
}

export async function copyToClipboard(text: string): Promise<void> {
  const methods = boundMethods();
  if (methods) {
    await methods.CopyText(text);
    return;
  }
  if (navigator.clipboard?.writeText) {
    await navigator.clipboard.writeText(text);
    return;
  }
  copyWithTextArea(text);
}

function uuidFromBytes(bytes: Uint8Array): string {
  bytes[6] = (bytes[6] & 0x0f) | 0x40;
  bytes[8] = (bytes[8] & 0x3f) | 0x80;
  const hex = Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

export function randomUuid(): string {
  if (typeof crypto !== "undefined" && typeof crypto.randomUUID === "function") return crypto.randomUUID();
  const bytes = new Uint8Array(16);
  for (let i = 0; i < bytes.length; i++) bytes[i] = Math.floor(Math.random() * 256);
  return uuidFromBytes(bytes);
}

/** At page start: gives browsers without `crypto.randomUUID` one built from secure random bytes. */
export function installRandomUuid(): void {
  if (typeof crypto === "undefined" || typeof crypto.randomUUID === "function") return;
  Object.defineProperty(crypto, "randomUUID", {
    configurable: true,
    writable: true,
    value: () => uuidFromBytes(crypto.getRandomValues(new Uint8Array(16))),
  });
}

export function isDesktopPointer(): boolean {
  if (nativePlatform() === "mobile") return false;
  if (/iPhone|iPad|iPod|Android/i.test(navigator.userAgent)) return false;
  const macWithTouch = /Mac/.test(navigator.platform) && navigator.maxTouchPoints > 1;
  return !macWithTouch;
}

export function isDesktopShell(): boolean {
  const platform = nativePlatform();
  return platform === "mac" || platform === "desktop";
}
