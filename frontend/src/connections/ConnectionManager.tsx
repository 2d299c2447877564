import { X } from "lucide-react";
import { useState } from "react";
import type { Connection } from "../lib/connection";
import { engineLabel, errorText } from "../lib/helpers";
import { callService } from "../lib/service";
import { Button, EmptyText, ErrorBox } from "../ui";

export type ManagerAction = "new" | "edit";

export interface ConnectionManagerProps {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  connections: Connection[];
  /** Reloads the connection list; fails with the load's message. */
  onRefresh: () => Promise<void>;
  /** Opens a connection in the workspace. */
  onConnect: (connection: Connection) => void;
  /** The connection open in the workspace; "" while none is. */
  activeId: string;
  initialAction?: ManagerAction;
  /** The manager is then the whole screen and cannot be dismissed. */
  required: boolean;
  loadError: string;
}

/** The saved connections, of which one is opened in the workspace. */
export function ConnectionManager({ open, onOpenChange, connections, onConnect, activeId, required, loadError }: ConnectionManagerProps) {
  const [busy, setBusy] = useState("");
  const [error, setError] = useState("");
  if (!open) return null;

  async function openConnection(connection: Connection) {
    setBusy(connection.id);
    setError("");
    try {
      await callService("reconnect", { id: connection.id });
      onConnect(connection);
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy("");
    }
  }

  return (
    <section className="connection-manager" aria-label="Connections">
      <header className="connection-manager-header">
        <h1>Connections</h1>
        {required ? null : (
          <Button variant="ghost" size="icon" aria-label="Close connections" onClick={() => onOpenChange(false)}>
            <X />
          </Button>
        )}
      </header>
      <ErrorBox>{loadError || error}</ErrorBox>
      {connections.length === 0 ? <EmptyText>No saved connections</EmptyText> : null}
      <ul className="connection-cards">
        {connections.map((connection) => (
          <li key={connection.id}>
            <button
              type="button"
              className="connection-card"
              aria-current={connection.id === activeId || undefined}
              disabled={busy !== ""}
              onClick={() => void openConnection(connection)}
            >
              <strong>{connection.name}</strong>
              <span>
                {engineLabel(connection.driver)} · {connection.database}
              </span>
            </button>
          </li>
        ))}
      </ul>
    </section>
  );
}
