import { Activity, Eye, Lock, LockOpen, Play, Plug, Power, Settings2, X } from "lucide-react";
import type { Connection } from "../lib/connection";
import { isDesktopShell } from "../lib/helpers";
import { Button } from "../ui";
import type { ConnectionStatus } from "./connectionStatus";
import { pillColor, pillLabel, pillText } from "./labels";

export interface TitlebarProps {
  connection: Connection;
  status: ConnectionStatus;
  schema: string;
  table: string;
  editable: boolean;
  pendingCount: number;
  commitBusy: boolean;
  onToggleEdit: () => void;
  onDiscard: () => void;
  onViewSql: () => void;
  onCommit: () => void;
  onDisconnect: () => void;
  onMcp: () => void;
  onProcesses: () => void;
  onManageConnections: () => void;
  onSettings: () => void;
}

export function Titlebar(props: TitlebarProps) {
  const { connection, status, editable, commitBusy } = props;
  const none = props.pendingCount === 0;
  const text = pillText(status.state, connection, props.schema, props.table);
  const busy = status.state === "connecting" || status.running > 0;
  return (
    <>
      <Button
        variant="ghost"
        size="icon"
        className="titlebar-disconnect"
        aria-label="Disconnect"
        title="Disconnect"
        disabled={status.state !== "connected" || commitBusy}
        onClick={props.onDisconnect}
      >
        <Power />
      </Button>
      <div className="edit-controls">
        <Button
          variant="ghost"
          className="edit-mode"
          aria-label={editable ? "Edit (unlocked)" : "No-Edit (locked)"}
          title={editable ? "Lock editing" : "Unlock editing"}
          disabled={Boolean(connection.readOnly) || commitBusy}
          onClick={props.onToggleEdit}
        >
          {editable ? <LockOpen /> : <Lock />}
          <span className="edit-mode-label">{editable ? "Edit" : "No-Edit"}</span>
        </Button>
        <div className="edit-group">
          <button type="button" aria-label="Discard pending changes" title="Discard pending changes" disabled={none} onClick={props.onDiscard}>
            <X size={15} className="m-auto" aria-hidden />
          </button>
          <button type="button" aria-label="View pending SQL" title="View pending SQL" disabled={none} onClick={props.onViewSql}>
            <Eye size={15} className="m-auto" aria-hidden />
          </button>
          <button type="button" aria-label="Commit pending changes" title="Commit pending changes (⌘S)" disabled={none} onClick={props.onCommit}>
            <Play size={15} className="m-auto" aria-hidden />
          </button>
        </div>
      </div>
      <button
        type="button"
        className={`titlebar-center connection-${status.state}`}
        style={{ background: pillColor(status.state, connection) }}
        aria-label={pillLabel(status.state)}
        title={status.failure || "Reconnect (⌘⇧R / Ctrl+Shift+R)"}
        aria-busy={busy}
        onClick={status.reconnect}
      >
        {text.environment} <span className="pill-divider">|</span> {text.lead}
        {text.path ? <span className="pill-path">{text.path}</span> : null}
        {busy || commitBusy ? <span className="activity-bar" role="progressbar" aria-label="Database activity" /> : null}
      </button>
      <div className="titlebar-actions">
        {isDesktopShell() ? (
          <Button variant="ghost" aria-label="AI agent access" title="AI agent access (MCP)" onClick={props.onMcp}>
            MCP
          </Button>
        ) : null}
        <Button variant="ghost" size="icon" aria-label="Processes and queries" title="Processes and queries" onClick={props.onProcesses}>
          <Activity />
        </Button>
        <Button variant="ghost" size="icon" aria-label="Manage connections" title="Manage connections (⌘K / Ctrl+K)" onClick={props.onManageConnections}>
          <Plug />
        </Button>
        <Button variant="ghost" size="icon" aria-label="Settings" title="Settings (⌘, / Ctrl+,)" onClick={props.onSettings}>
          <Settings2 />
        </Button>
      </div>
    </>
  );
}
