import { Fragment, type ReactNode } from "react";
import { isDesktopPointer } from "../lib/helpers";
import type { TableRecord } from "../lib/records";
import {
  ContextMenu,
  ContextMenuContent,
  ContextMenuItem,
  ContextMenuSeparator,
  ContextMenuSub,
  ContextMenuSubContent,
  ContextMenuSubTrigger,
  ContextMenuTrigger,
} from "../ui";
import { engineCommand, tableMenu, type MenuItem } from "./tableTools";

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
export function TableContextMenu({ table, pinned, engine, onAction, onOpenQuery, onCopy, onOpenChange, children }: TableContextMenuProps) {
  function choose(action: string) {
    const command = engineCommand(action, engine, table.name);
    if (!command) onAction(action, table);
    else if (command.execute) onOpenQuery(command.text, true);
    else onCopy(command.text);
  }
  const item = (entry: MenuItem) => (
    <ContextMenuItem key={entry.id} onSelect={() => choose(entry.id)}>
      {entry.label}
    </ContextMenuItem>
  );
  const groups = tableMenu(engine, table, pinned, isDesktopPointer());
  return (
    <ContextMenu onOpenChange={onOpenChange}>
      <ContextMenuTrigger asChild>{children}</ContextMenuTrigger>
      <ContextMenuContent onClick={(event) => event.stopPropagation()} onDoubleClick={(event) => event.stopPropagation()}>
        {groups.map((group, index) => (
          <Fragment key={index}>
            {index > 0 ? <ContextMenuSeparator /> : null}
            {group.map((entry) =>
              "items" in entry ? (
                <ContextMenuSub key={entry.label}>
                  <ContextMenuSubTrigger>{entry.label}</ContextMenuSubTrigger>
                  <ContextMenuSubContent>{entry.items.map(item)}</ContextMenuSubContent>
                </ContextMenuSub>
              ) : (
                item(entry)
              ),
            )}
          </Fragment>
        ))}
      </ContextMenuContent>
    </ContextMenu>
  );
}
