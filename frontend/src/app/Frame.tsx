import type { ReactNode } from "react";
import { cn } from "../ui";

export interface FrameProps {
  /** Hides the titlebar, workspace and status bar while no connection is open. */
  connectionsRequired?: boolean;
  titlebar?: ReactNode;
  sidebar?: ReactNode;
  /** The sidebar stays mounted while hidden, so it keeps its state. */
  sidebarShown?: boolean;
  tabbar?: ReactNode;
  statusbar?: ReactNode;
  children?: ReactNode;
  overlays?: ReactNode;
}

/**
 * The application frame: titlebar, the workspace row with sidebar and main panel, status bar.
 * Without a titlebar only the overlays are drawn (no connection is chosen).
 */
export function Frame({ connectionsRequired, titlebar, sidebar, sidebarShown = true, tabbar, statusbar, children, overlays }: FrameProps) {
  return (
    <div className={cn("app", connectionsRequired && "connections-required")}>
      {titlebar === undefined ? null : (
        <>
          <header className="titlebar">{titlebar}</header>
          <div className="workspace">
            {sidebar ? (
              <aside className="sidebar" hidden={!sidebarShown}>
                {sidebar}
              </aside>
            ) : null}
            <main className="main-panel">
              <div className="tabbar">{tabbar}</div>
              {children}
            </main>
          </div>
          <footer className="statusbar">{statusbar}</footer>
        </>
      )}
      {overlays}
    </div>
  );
}
