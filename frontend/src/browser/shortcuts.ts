// Where the workspace's Mod+Z may undo a staged change.

/** False in a code editor, and in a field, list or text area unless it is an unchanged cell editor. */
export function undoAllowed(target: EventTarget | null): boolean {
  if (!(target instanceof Element)) return true;
  if (target.closest(".cm-editor")) return false;
  const field = target.closest("input, textarea, select, [contenteditable='true']");
  if (!field) return true;
  return field.hasAttribute("data-stage-editor") && field.getAttribute("data-dirty") !== "true";
}

export function isUndoKey(e: KeyboardEvent): boolean {
  return (e.metaKey || e.ctrlKey) && !e.shiftKey && !e.altKey && e.key.toLowerCase() === "z";
}
