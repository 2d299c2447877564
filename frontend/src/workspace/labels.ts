// Texts and colours of the titlebar pill, the status bar and the confirmations.
import type { Connection } from "../lib/connection";
import { sampleId } from "../lib/connection";
import { engineLabel } from "../lib/helpers";
import { countText } from "../lib/plural";
import type { ConnectionState } from "./connectionStatus";

export function pillColor(state: ConnectionState, connection: Connection): string {
  if (state === "disconnected") return "#8c2228";
  if (state === "connecting") return "#99621f";
  return connection.color || "#008438";
}

export interface PillText {
  environment: string;
  /** The part before the path: state words and the connection's name. */
  lead: string;
  /** Engine, database, schema and table; hidden on narrow windows. */
  path: string;
}

export function pillText(state: ConnectionState, connection: Connection, schema: string, table: string): PillText {
  const name = connection.name || "Tessary";
  const environment = connection.environment || "local";
  if (state === "connecting") return { environment, lead: `Connecting · ${name}`, path: "" };
  if (state === "disconnected") return { environment, lead: `${name} is disconnected · Click to reconnect…`, path: "" };
  let path = ` · ${engineLabel(connection.driver)} · ${connection.database ?? ""}`;
  if (schema) path += ` · ${schema}`;
  if (schema && table) path += `.${table}`;
  return { environment, lead: name, path };
}

export function pillLabel(state: ConnectionState): string {
  return state === "disconnected" ? "Disconnected. Click to reconnect" : `Connection: ${state}`;
}

export function statusWord(state: ConnectionState): string {
  if (state === "connected") return "Connected";
  if (state === "connecting") return "Connecting…";
  return "Disconnected";
}

export function statusPlace(connection: Connection): string {
  if (connection.id === sampleId) return "Sample data";
  return connection.host || connection.database || "";
}

export function statusSecurity(connection: Connection): string {
  if (connection.id === sampleId) return "DEMO WORKSPACE";
  return !connection.ssl || connection.ssl === "disable" ? "TLS DISABLED" : "TLS ENABLED";
}

export function discardText(count: number): string {
  return `Remove ${countText(count, "staged change")} for this connection. Nothing has been executed on the database.`;
}

export function closeWorkspaceText(count: number): string {
  return `Discard ${countText(count, "uncommitted change")} and close the open tabs?`;
}

/**
 * What the workspace does with a commit's outcome: the executed keys leave the staging and the
 * toast counts them. A commit that executed nothing is a failure, never "Executed 0 changes".
 */
export function commitOutcome(keys: readonly string[], failure?: string): { drop: string[]; toast: string } {
  if (keys.length === 0) return { drop: [], toast: failure || "No changes were executed" };
  return { drop: [...keys], toast: `Executed ${countText(keys.length, "change")}` };
}
