// The workspace's keys. Cmd and Ctrl count alike ("Mod").

export type Shortcut =
  | "reload"
  | "reconnect"
  | "reload-tab"
  | "processes"
  | "disconnect"
  | "settings"
  | "connections"
  | "commit"
  | "undo"
  | "delete-rows"
  | "find";

export interface KeyLike {
  key: string;
  code: string;
  metaKey: boolean;
  ctrlKey: boolean;
  shiftKey: boolean;
  altKey: boolean;
}

/**
 * Keys read in the capture phase, before the page's other listeners: Mod+R and Mod+. by the
 * physical key, Mod+, by the typed character.
 */
export function captureShortcut(event: KeyLike): Shortcut | undefined {
  if (!(event.metaKey || event.ctrlKey)) return undefined;
  if (event.code === "KeyR") {
    if (event.shiftKey) return "reconnect";
    return event.altKey ? "reload-tab" : "reload";
  }
  if (event.code === "Period") return event.altKey ? "disconnect" : "processes";
  if (event.key === ",") return "settings";
  return undefined;
}

/** Keys read when they bubble up to the window. */
export function bubbleShortcut(event: KeyLike): Shortcut | undefined {
  if (!(event.metaKey || event.ctrlKey)) return undefined;
  const key = event.key.toLowerCase();
  if (key === "k" && !event.shiftKey && !event.altKey) return "connections";
  if (key === "s" && !event.shiftKey && !event.altKey) return "commit";
  if (key === "z" && !event.shiftKey) return "undo";
  if (key === "f" && !event.shiftKey && !event.altKey) return "find";
  if (event.key === "Backspace") return "delete-rows";
  return undefined;
}

/** Where the focus is, as the undo and delete keys care about it. */
export type FocusPlace = "code" | "cell-editor" | "dirty-cell-editor" | "field" | "other";

export function focusPlace(element: Element | null): FocusPlace {
  if (!element) return "other";
  if (element.closest(".cm-editor")) return "code";
  if (element.hasAttribute("data-stage-editor")) {
    return element.getAttribute("data-dirty") === "true" ? "dirty-cell-editor" : "cell-editor";
  }
  const tag = element.tagName;
  if (tag === "INPUT" || tag === "TEXTAREA" || tag === "SELECT" || (element as HTMLElement).isContentEditable) return "field";
  return "other";
}
