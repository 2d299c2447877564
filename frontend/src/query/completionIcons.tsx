// The completion list's icons drawn from the page's own icon set: the editor library's default
// marks are characters that fonts on the system may lack.
import type { Completion } from "@codemirror/autocomplete";
import { Code, Columns3, Table2, Variable, type LucideIcon } from "lucide-react";
import { flushSync } from "react-dom";
import { createRoot } from "react-dom/client";

const iconOfType: Record<string, LucideIcon> = {
  keyword: Code,
  type: Table2,
  property: Columns3,
  variable: Variable,
  constant: Variable,
};

const drawn = new Map<LucideIcon, string>();

/** The icon's SVG text, drawn once. */
function markup(Icon: LucideIcon): string {
  let text = drawn.get(Icon);
  if (text === undefined) {
    const host = document.createElement("div");
    const root = createRoot(host);
    flushSync(() => root.render(<Icon size={12} aria-hidden />));
    text = host.innerHTML;
    root.unmount();
    drawn.set(Icon, text);
  }
  return text;
}

/** Renders the icon of a completion option (its first type word picks it; none for others). */
export function completionIcon(completion: Completion): Node | null {
  const Icon = iconOfType[(completion.type ?? "").split(/\s+/)[0]];
  const box = document.createElement("span");
  box.className = "completion-icon";
  box.setAttribute("aria-hidden", "true");
  // Our own fixed SVG text; nothing of the completion goes in.
  if (Icon) box.innerHTML = markup(Icon);
  return box;
}
