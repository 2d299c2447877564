// What the screen asks of the desktop shell: the uncommitted count, the window's end, the clipboard.
import { useEffect, useRef } from "react";
import { boundMethods } from "../bridge/globals";
import { copyToClipboard } from "../lib/helpers";

export function closeWindow(): void {
  const methods = boundMethods();
  if (methods?.CloseWindow) void Promise.resolve().then(() => methods.CloseWindow()).catch(() => undefined);
}

function setPendingCount(count: number): void {
  const methods = boundMethods();
  if (!methods?.SetPendingCount) return;
  Promise.resolve()
    .then(() => methods.SetPendingCount(count))
    .catch(() => undefined);
}

/**
 * The shell refuses to quit while anything is uncommitted (`pending`: staged changes plus unsaved
 * routine text); the page refuses to unload while changes are staged.
 */
export function usePendingReports(pending: number, staged: number): void {
  const reported = useRef(0);
  useEffect(() => {
    if (reported.current === pending) return;
    reported.current = pending;
    setPendingCount(pending);
  }, [pending]);

  useEffect(() => {
    if (staged === 0) return;
    const refuse = (event: BeforeUnloadEvent) => {
      event.preventDefault();
      event.returnValue = "";
    };
    window.addEventListener("beforeunload", refuse);
    return () => window.removeEventListener("beforeunload", refuse);
  }, [staged]);
}

/** Copying and pasting through the shell, with the screen's toasts. */
export function useClipboard(toast: (message: string) => void) {
  async function copyText(text: string) {
    try {
      await copyToClipboard(text);
      toast("Copied to clipboard");
    } catch {
      toast("Clipboard access unavailable");
    }
  }

  // A clipboard without text (empty, or holding only an image) has nothing to paste: it is
  // refused as an unreadable one is, never pasted as an empty text.
  async function readClipboard(): Promise<string> {
    try {
      const methods = boundMethods();
      const text = methods?.ReadClipboard ? String((await methods.ReadClipboard()) ?? "") : await navigator.clipboard.readText();
      if (text === "") throw new Error("clipboard unavailable");
      return text;
    } catch (err) {
      toast("Clipboard access unavailable");
      throw err;
    }
  }

  return { copyText, readClipboard };
}
