import { UnbuiltDialog } from "../app/Unbuilt";
import type { Connection } from "../lib/connection";

export type ToolKind = "users" | "search" | "stash";

export interface ToolsDialogProps {
  kind: ToolKind;
  onClose: () => void;
  connection: Connection;
  schema: string;
  /** Opens SQL in a new query tab for review, in the "execute" mode when it changes data. */
  onOpenQuery: (sql: string, execute: boolean) => void;
}

const titles: Record<ToolKind, string> = { users: "User management", search: "Search tables and columns", stash: "Stash" };

/** The stash, user management and the search of tables and columns. */
export function ToolsDialog({ kind, onClose }: ToolsDialogProps) {
  return <UnbuiltDialog open onOpenChange={(open) => !open && onClose()} title={titles[kind]} />;
}
