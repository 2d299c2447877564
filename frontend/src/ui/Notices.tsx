import { CircleCheck, X } from "lucide-react";
import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { cn } from "./cn";

export const toastMs = 3500;

export function Toast({ message, onDismiss }: { message: string; onDismiss: () => void }) {
  if (!message) return null;
  return (
    <div className="toast" role="status">
      <CircleCheck size={15} aria-hidden />
      <span>{message}</span>
      <button type="button" aria-label="Dismiss notification" onClick={onDismiss}>
        <X size={14} aria-hidden />
      </button>
    </div>
  );
}

/** One toast message at a time; a new one replaces the old and it goes 3500 ms after it was set. */
export function useToast(): { message: string; show: (text: string) => void; dismiss: () => void } {
  const [message, setMessage] = useState("");
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const dismiss = useCallback(() => {
    clearTimeout(timer.current);
    setMessage("");
  }, []);
  const show = useCallback((text: string) => {
    clearTimeout(timer.current);
    setMessage(text);
    timer.current = setTimeout(() => setMessage(""), toastMs);
  }, []);
  useEffect(() => () => clearTimeout(timer.current), []);
  return { message, show, dismiss };
}

export function ErrorBox({ children, className }: { children?: ReactNode; className?: string }) {
  if (children === undefined || children === null || children === "") return null;
  return (
    <div className={cn("error-box", className)} role="alert">
      {children}
    </div>
  );
}

/** A failure in a narrow list (the sidebar's): one line cut short, the whole text as its tooltip. */
export function LineError({ message, className }: { message: string; className?: string }) {
  return (
    <div className={cn("line-error", className)} role="alert" title={message}>
      {message}
    </div>
  );
}

export function EmptyText({ children, className }: { children?: ReactNode; className?: string }) {
  return <div className={cn("empty-small", className)}>{children}</div>;
}

export function ConfirmSql({ children }: { children?: ReactNode }) {
  return <pre className="confirm-sql">{children}</pre>;
}
