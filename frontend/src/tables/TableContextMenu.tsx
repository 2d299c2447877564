import type { ReactNode } from "react";
import type { TableRecord } from "../lib/records";
import { ContextMenu, ContextMenuContent, ContextMenuItem, ContextMenuSeparator, ContextMenuTrigger } from "../ui";

export interface TableContextMenuProps {
  table: TableRecord;
  pinned: boolean;
  engine: string;
  /** An action id ("open", "structure", "copy", "pin", or a table tool's) on the table. */
  onAction: (action: string, table: TableRecord) => void;
  /** Opens a command in a new query tab, in the "execute" mode when it changes data. */
  onOpenQuery: (sql: string, execute: boolean) => void;
  onCopy: (text: string) => void;
  onOpenChange?: (open: boolean) => void;
  children: ReactNode;
}

/** The right-click menu of a table or view in the sidebar tree. */
export function TableContextMenu({ table, pinned, onAction, onOpenChange, children }: TableContextMenuProps) {
  return (
    <ContextMenu onOpenChange={onOpenChange}>
      <ContextMenuTrigger asChild>{children}</ContextMenuTrigger>
      <ContextMenuContent onClick={(event) => event.stopPropagation()}>
        <ContextMenuItem onSelect={() => onAction("open", table)}>Open in new tab</ContextMenuItem>
        <ContextMenuItem onSelect={() => onAction("structure", table)}>Open structure</ContextMenuItem>
        <ContextMenuSeparator />
        <ContextMenuItem onSelect={() => onAction("copy", table)}>Copy name</ContextMenuItem>
        <ContextMenuItem onSelect={() => onAction("pin", table)}>{pinned ? "Unpin from top" : "Pin to top"}</ContextMenuItem>
      </ContextMenuContent>
    </ContextMenu>
  );
}
