import * as Dialog from "@radix-ui/react-dialog";
import { X } from "lucide-react";
import type { ReactNode } from "react";
import { DialogButton } from "./Button";
import { cn } from "./cn";

export interface DialogFrameProps {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  title: ReactNode;
  description?: ReactNode;
  /** Extra classes of the content box ("small-dialog", "utility-panel", a screen's own). */
  className?: string;
  /** Extra classes of the overlay (a dialog stacked over another full-window one). */
  overlayClassName?: string;
  /** Set to false to leave out the close button. */
  closeButton?: boolean;
  /** Set to false so that clicks outside the box leave it open. */
  outsideCloses?: boolean;
  /** Where the focus goes when the box closes; by default back to where it was before it opened. */
  returnFocus?: () => HTMLElement | null | undefined;
  children?: ReactNode;
}

export function DialogFrame({
  open,
  onOpenChange,
  title,
  description,
  className,
  overlayClassName,
  closeButton = true,
  outsideCloses = true,
  returnFocus,
  children,
}: DialogFrameProps) {
  return (
    <Dialog.Root open={open} onOpenChange={onOpenChange}>
      <Dialog.Portal>
        <Dialog.Overlay className={cn("dialog-overlay", overlayClassName)} />
        <Dialog.Content
          className={cn("dialog-content", className)}
          {...(description ? {} : { "aria-describedby": undefined })}
          {...(outsideCloses ? {} : { onInteractOutside: (event: Event) => event.preventDefault() })}
          onCloseAutoFocus={(event) => {
            const target = returnFocus?.();
            if (!target) return;
            event.preventDefault();
            target.focus();
          }}
        >
          <Dialog.Title className="dialog-title">{title}</Dialog.Title>
          {description ? <Dialog.Description className="dialog-description">{description}</Dialog.Description> : null}
          {children}
          {closeButton ? (
            <Dialog.Close asChild>
              <DialogButton variant="ghost" size="icon" className="dialog-close" aria-label="Close dialog">
                <X size={18} style={{ width: 18, height: 18 }} />
              </DialogButton>
            </Dialog.Close>
          ) : null}
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}

/** The row of buttons at the foot of a dialog; a `<span className="spacer" />` pushes the rest right. */
export function DialogActions({ children }: { children?: ReactNode }) {
  return <div className="dialog-actions">{children}</div>;
}
