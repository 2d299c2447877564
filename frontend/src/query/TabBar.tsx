import "./query.css";
import { ChevronDown, Plus, Table2, Terminal, X } from "lucide-react";
import { useLayoutEffect, useRef, useState } from "react";
import { cn } from "../ui";
import type { TabDescriptor } from "./records";
import { layoutTabs, tabWidth } from "./tabLayout";

export interface TabBarProps {
  tabs: TabDescriptor[];
  onNewTab: () => void;
}

let measureContext: CanvasRenderingContext2D | null | undefined;

/** The label's width in the tabs' 11 px type, when the page can measure text. */
function labelWidth(label: string): number | undefined {
  if (measureContext === undefined) {
    try {
      measureContext = document.createElement("canvas").getContext("2d");
    } catch {
      measureContext = null;
    }
  }
  if (!measureContext) return undefined;
  measureContext.font = `11px ${getComputedStyle(document.documentElement).fontFamily || "sans-serif"}`;
  return measureContext.measureText(label).width;
}

/** The workspace's table and query tabs in the space there is; the rest in an overflow list. */
export function TabBar({ tabs, onNewTab }: TabBarProps) {
  const strip = useRef<HTMLDivElement>(null);
  const [stripWidth, setStripWidth] = useState(0);

  useLayoutEffect(() => {
    const element = strip.current;
    if (!element) return;
    setStripWidth(element.clientWidth);
    if (typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(() => setStripWidth(element.clientWidth));
    observer.observe(element);
    return () => observer.disconnect();
  }, []);

  const widths = tabs.map((tab) => tabWidth(tab.label, labelWidth(tab.label)));
  // Until the strip has been measured every tab is shown.
  const placed = stripWidth > 0 ? layoutTabs(widths, tabs.findIndex((tab) => tab.active), stripWidth) : new Set(tabs.map((_, i) => i));
  const hidden = tabs.filter((_, i) => !placed.has(i));

  return (
    <div
      ref={strip}
      className="tab-strip"
      onDoubleClick={(event) => {
        if (event.target === event.currentTarget) onNewTab();
      }}
    >
      {tabs.map((tab, i) =>
        placed.has(i) ? (
          <div key={tab.id} className={cn("workspace-tab", tab.preview && "preview", tab.active && "active", tab.dirty && "dirty")} style={{ width: widths[i] }}>
            <button
              type="button"
              className="workspace-tab-main"
              title={tab.label}
              aria-current={tab.active ? "page" : undefined}
              onClick={tab.onSelect}
              onDoubleClick={tab.onPin}
            >
              {tab.kind === "table" ? <Table2 size={13} aria-hidden /> : <Terminal size={13} aria-hidden />}
              <span className="workspace-tab-label">{tab.label}</span>
            </button>
            <button
              type="button"
              className="workspace-tab-close"
              aria-label={tab.kind === "table" ? `Close ${tab.label} tab` : `Close ${tab.label}`}
              onClick={tab.onClose}
            >
              <X size={12} aria-hidden />
            </button>
          </div>
        ) : null,
      )}
      {hidden.length > 0 ? (
        <div className="tab-overflow" title={`${hidden.length} more tabs`}>
          <ChevronDown size={14} aria-hidden />
          <select
            aria-label="More tabs"
            value=""
            onChange={(event) => hidden.find((tab) => tab.id === event.target.value)?.onSelect()}
          >
            <option value="" disabled>
              {hidden.length} more tabs…
            </option>
            {hidden.map((tab) => (
              <option key={tab.id} value={tab.id}>
                {`${tab.dirty ? "● " : ""}${tab.label}${tab.preview ? " (preview)" : ""}`}
              </option>
            ))}
          </select>
        </div>
      ) : null}
      <button type="button" className="new-tab" title="New SQL query" aria-label="New SQL query" onClick={onNewTab}>
        <Plus size={14} aria-hidden />
      </button>
    </div>
  );
}
