// The saved connections as the page sees them, their edit modes and the one that is open.
import { useCallback, useEffect, useRef, useState } from "react";
import { boundMethods } from "../bridge/globals";
import { connectionEditable, sampleId, type Connection, type EditModes } from "../lib/connection";
import { errorText, isDesktopShell } from "../lib/helpers";
import { callService } from "../lib/service";

export interface ConnectionStateOptions {
  /** The first load found the sample connection: the screen opens it. */
  onSample: (sample: Connection) => void;
  /** The load at start failed: the table area shows the message too. */
  onStartError: (message: string) => void;
}

export interface ConnectionState {
  connections: Connection[];
  editModes: EditModes;
  /** The message of the last failed "connections" load, "" after a good one. */
  loadError: string;
  /** Kept while closed, so that the connection manager can offer it again. */
  current: Connection | undefined;
  closed: boolean;
  /** Grows whenever another connection is taken, so the loads of the previous one are dropped. */
  generation: number;
  currentId: string;
  /** A connection is chosen and not closed. */
  workspaceOpen: boolean;
  editable: boolean;
  /** Lists the connections and their edit modes; a failure is thrown after it was noted. */
  load: (atStart: boolean) => Promise<void>;
  /** Opens the connection; true when it is another one than the current (the screen then resets). */
  take: (record: Connection) => boolean;
  /** The workspace closes (after a disconnect); the connection stays chosen. */
  close: () => void;
  /** Flips the current connection's edit mode; a failure is thrown. */
  toggleEdit: () => Promise<void>;
}

export function useConnectionState({ onSample, onStartError }: ConnectionStateOptions): ConnectionState {
  const [connections, setConnections] = useState<Connection[]>([]);
  const [editModes, setEditModes] = useState<EditModes>({});
  const [loadError, setLoadError] = useState("");
  const [current, setCurrent] = useState<Connection>();
  const [closed, setClosed] = useState(true);
  const [generation, setGeneration] = useState(0);

  const workspaceOpen = !closed && current !== undefined;
  const editable = connectionEditable(current, editModes, closed);
  const latest = useRef({ current, editable, onSample, onStartError });
  latest.current = { current, editable, onSample, onStartError };

  const firstLoad = useRef(true);
  const load = useCallback(async (atStart: boolean) => {
    try {
      const list = (await callService<Connection[]>("connections")) ?? [];
      const modes = await Promise.all(list.map((connection) => callService<boolean>("editMode", { id: connection.id })));
      setConnections(list);
      setEditModes(Object.fromEntries(list.map((connection, index) => [connection.id, modes[index]])));
      setLoadError("");
      const held = latest.current.current;
      if (held) {
        const listed = list.find((connection) => connection.id === held.id);
        if (!listed) setCurrent(undefined);
        else if (JSON.stringify(listed) !== JSON.stringify(held)) setCurrent(listed);
      }
      if (firstLoad.current) {
        firstLoad.current = false;
        const sample = list.find((connection) => connection.id === sampleId);
        if (sample) latest.current.onSample(sample);
      }
    } catch (err) {
      const message = errorText(err);
      setLoadError(message);
      if (atStart) latest.current.onStartError(message);
      throw err;
    }
  }, []);

  const started = useRef(false);
  useEffect(() => {
    if (started.current) return;
    started.current = true;
    load(true).catch(() => undefined);
  }, [load]);

  const take = useCallback((record: Connection) => {
    setClosed(false);
    if (latest.current.current?.id === record.id) return false;
    setGeneration((n) => n + 1);
    setCurrent(record);
    // Read by a handler running before the next render.
    latest.current.current = record;
    return true;
  }, []);

  const close = useCallback(() => setClosed(true), []);

  const toggleEdit = useCallback(async () => {
    const { current: connection, editable: now } = latest.current;
    if (!connection) return;
    const mode = await callService<boolean>("editMode", { id: connection.id, enabled: !now });
    setEditModes((modes) => ({ ...modes, [connection.id]: Boolean(mode) }));
  }, []);

  // The shell sizes its window for the connections view or the workspace view.
  const reportedOpen = useRef(false);
  useEffect(() => {
    if (reportedOpen.current === workspaceOpen) return;
    reportedOpen.current = workspaceOpen;
    const methods = boundMethods();
    if (!isDesktopShell() || !methods?.SetWorkspaceOpen) return;
    Promise.resolve()
      .then(() => methods.SetWorkspaceOpen(workspaceOpen))
      .catch((err: unknown) => console.log("SetWorkspaceOpen failed:", errorText(err)));
  }, [workspaceOpen]);

  return {
    connections,
    editModes,
    loadError,
    current,
    closed,
    generation,
    currentId: current?.id ?? "",
    workspaceOpen,
    editable,
    load,
    take,
    close,
    toggleEdit,
  };
}
