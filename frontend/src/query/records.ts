import type { Connection } from "../lib/connection";

/** One query tab as the workspace keeps it; the tab runs against its own connection. */
export interface QueryTabRecord {
  id: string;
  label: string;
  connection: Connection;
  schema: string;
  /** Table name to its column names, for completion. */
  completion: Record<string, string[]>;
  sql: string;
  execute: boolean;
  /** A run sends the whole text unless a part of it is selected (recovery scripts). */
  runWhole?: boolean;
}

/** How a tool's SQL opens in a new tab. */
export interface OpenQueryOptions {
  runWhole?: boolean;
}

/** One tab as the tab bar draws it. */
export interface TabDescriptor {
  id: string;
  label: string;
  kind: "table" | "query";
  active: boolean;
  preview: boolean;
  dirty: boolean;
  onSelect: () => void;
  /** Table tabs only. */
  onPin?: () => void;
  onClose: () => void;
}
