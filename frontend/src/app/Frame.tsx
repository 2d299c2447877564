import type { ReactNode } from "react";
import { cn } from "../ui";

export interface FrameProps {
  /** Hides the titlebar, workspace and status bar while no connection is chosen. */
  connectionsRequired?: boolean;
  titlebar?: ReactNode;
  sidebar?: ReactNode;
  tabbar?: ReactNode;
  statusbar?: ReactNode;
  children?: ReactNode;
  overlays?: ReactNode;
}

/** The application frame: titlebar, the workspace row with sidebar and main panel, status bar. */
export function Frame({ connectionsRequired, titlebar, sidebar, tabbar, statusbar, children, overlays }: FrameProps) {
  return (
    <div className={cn("app", connectionsRequired && "connections-required")}>
      <header className="titlebar">
        {titlebar}
      </header>
      <div className="workspace">
        {sidebar ? <aside className="sidebar">{sidebar}</aside> : null}
        <main className="main-panel">
          <div className="tabbar">{tabbar}</div>
          {children}
        </main>
      </div>
      <footer className="statusbar">{statusbar}</footer>
      {overlays}
    </div>
  );
}
