import { Plus, Table2, Terminal, X } from "lucide-react";
import { cn } from "../ui";
import type { TabDescriptor } from "./records";

export interface TabBarProps {
  tabs: TabDescriptor[];
  onNewTab: () => void;
}

/** The workspace's table and query tabs. */
export function TabBar({ tabs, onNewTab }: TabBarProps) {
  return (
    <div
      className="tab-strip"
      onDoubleClick={(event) => {
        if (event.target === event.currentTarget) onNewTab();
      }}
    >
      {tabs.map((tab) => (
        <div key={tab.id} className={cn("workspace-tab", tab.preview && "preview", tab.active && "active", tab.dirty && "dirty")}>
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
      ))}
      <button type="button" className="new-tab" title="New SQL query" aria-label="New SQL query" onClick={onNewTab}>
        <Plus size={14} aria-hidden />
      </button>
    </div>
  );
}
