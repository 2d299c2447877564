import * as Menu from "@radix-ui/react-context-menu";
import { ChevronDown, ChevronRight } from "lucide-react";
import { useCallback, useRef, useState, type ComponentProps, type ReactNode } from "react";
import { cn } from "./cn";

export const ContextMenu = Menu.Root;
export const ContextMenuTrigger = Menu.Trigger;
export const ContextMenuSub = Menu.Sub;

/**
 * Whether a menu taller than its room has items below what it shows; kept up to date while it
 * scrolls and changes size, so that its foot can say there is more.
 */
function useMoreBelow(): [boolean, (element: HTMLElement | null) => void, (element: HTMLElement) => void] {
  const [more, setMore] = useState(false);
  const measure = useCallback((element: HTMLElement) => {
    setMore(element.scrollTop + element.clientHeight < element.scrollHeight - 1);
  }, []);
  const observer = useRef<ResizeObserver>(undefined);
  const attach = useCallback(
    (element: HTMLElement | null) => {
      observer.current?.disconnect();
      observer.current = undefined;
      if (!element || typeof ResizeObserver === "undefined") return;
      observer.current = new ResizeObserver(() => measure(element));
      observer.current.observe(element);
    },
    [measure],
  );
  return [more, attach, measure];
}

export function ContextMenuContent({ className, children, onScroll, ...props }: ComponentProps<typeof Menu.Content>) {
  const [more, attach, measure] = useMoreBelow();
  return (
    <Menu.Portal>
      <Menu.Content
        ref={attach}
        className={cn("context-menu", className)}
        collisionPadding={8}
        onScroll={(event) => {
          measure(event.currentTarget);
          onScroll?.(event);
        }}
        {...props}
      >
        {children}
        {more ? (
          <div className="context-more" aria-hidden>
            <ChevronDown size={14} />
          </div>
        ) : null}
      </Menu.Content>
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
