import { Command } from "lucide-react";
import type { Connection } from "../lib/connection";
import { engineLabel } from "../lib/helpers";
import { countText } from "../lib/plural";
import { cn } from "../ui";
import type { ConnectionState } from "./connectionStatus";
import { statusPlace, statusSecurity, statusWord } from "./labels";

export interface StatusBarProps {
  connection: Connection;
  state: ConnectionState;
  connectionCount: number;
  onManageConnections: () => void;
}

export function StatusBar({ connection, state, connectionCount, onManageConnections }: StatusBarProps) {
  return (
    <>
      <div className="status-group">
        <span className={cn("status-dot", state === "disconnected" && "disconnected")} aria-hidden />
        <span>{statusWord(state)}</span>
        <span className="status-divider" />
        <span>{engineLabel(connection.driver)}</span>
        <span className="status-divider" />
        <span>{statusPlace(connection)}</span>
        <span className="status-divider" />
        <button type="button" className="status-connections" aria-label="Manage saved connections (Command K)" onClick={onManageConnections}>
          {countText(connectionCount, "saved connection")} <Command size={9} aria-hidden /> K
        </button>
      </div>
      <div className="status-group">
        <span>{statusSecurity(connection)}</span>
        <span className="status-divider" />
        <span>⌘ ↵ Run query</span>
      </div>
    </>
  );
}
