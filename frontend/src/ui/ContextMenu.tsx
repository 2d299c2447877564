import * as Menu from "@radix-ui/react-context-menu";
import { ChevronRight } from "lucide-react";
import type { ComponentProps, ReactNode } from "react";
import { cn } from "./cn";

export const ContextMenu = Menu.Root;
export const ContextMenuTrigger = Menu.Trigger;
export const ContextMenuSub = Menu.Sub;

export function ContextMenuContent({ className, ...props }: ComponentProps<typeof Menu.Content>) {
  return (
    <Menu.Portal>
      <Menu.Content className={cn("context-menu", className)} collisionPadding={8} {...props} />
    </Menu.Portal>
  );
}

export interface ContextMenuItemProps extends ComponentProps<typeof Menu.Item> {
  /** Key hint shown at the end of the item, as "⌘C". */
  shortcut?: string;
}

export function ContextMenuItem({ className, shortcut, children, ...props }: ContextMenuItemProps) {
  return (
    <Menu.Item className={cn("context-item", className)} {...props}>
      {children}
      {shortcut ? <span className="context-shortcut">{shortcut}</span> : null}
    </Menu.Item>
  );
}

export function ContextMenuSeparator({ className, ...props }: ComponentProps<typeof Menu.Separator>) {
  return <Menu.Separator className={cn("context-separator", className)} {...props} />;
}

export function ContextMenuSubTrigger({
  className,
  children,
  ...props
}: ComponentProps<typeof Menu.SubTrigger> & { children?: ReactNode }) {
  return (
    <Menu.SubTrigger className={cn("context-item", className)} {...props}>
      {children}
      <ChevronRight className="context-chevron" size={14} aria-hidden />
    </Menu.SubTrigger>
  );
}

export function ContextMenuSubContent({ className, ...props }: ComponentProps<typeof Menu.SubContent>) {
  return (
    <Menu.Portal>
      <Menu.SubContent className={cn("context-menu", className)} collisionPadding={8} {...props} />
    </Menu.Portal>
  );
}
