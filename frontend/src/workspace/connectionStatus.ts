// Watches the current connection: a check at once and every 15 s while no request runs, a check
// after a failed request, and the reconnect of the titlebar pill.
import { useCallback, useEffect, useRef, useState } from "react";
import { errorText } from "../lib/helpers";
import { callService, type RequestEventDetail } from "../lib/service";

export type ConnectionState = "connecting" | "connected" | "disconnected";

export const statusCheckMs = 15_000;

export interface ConnectionStatus {
  state: ConnectionState;
  failure: string;
  /** Connection-bound requests now running. */
  running: number;
  reconnect: () => void;
}

export function useConnectionStatus(id: string, onReconnected: () => void): ConnectionStatus {
  const [state, setState] = useState<ConnectionState>(id ? "connecting" : "disconnected");
  const [failure, setFailure] = useState("");
  const [running, setRunning] = useState(0);
  // A check's answer counts only while no reconnect or disconnect happened since it began.
  const generation = useRef(0);
  // The running check and reconnect, each an object of its own so a late end clears only itself.
  const checking = useRef<object | undefined>(undefined);
  const reconnecting = useRef<object | undefined>(undefined);
  const runningRef = useRef(0);
  const reconnected = useRef(onReconnected);
  reconnected.current = onReconnected;

  const check = useCallback(() => {
    if (!id || checking.current || reconnecting.current) return;
    const token = {};
    checking.current = token;
    const started = generation.current;
    callService("connectionStatus", { id }).then(
      () => {
        if (generation.current !== started) return;
        setState("connected");
        setFailure("");
      },
      (err: unknown) => {
        if (generation.current !== started) return;
        setState("disconnected");
        setFailure(errorText(err));
      },
    ).finally(() => {
      if (checking.current === token) checking.current = undefined;
    });
  }, [id]);

  useEffect(() => {
    generation.current += 1;
    checking.current = undefined;
    reconnecting.current = undefined;
    runningRef.current = 0;
    setRunning(0);
    setFailure("");
    setState(id ? "connecting" : "disconnected");
    if (!id) return;
    const mine = generation.current;
    check();
    const timer = setInterval(() => {
      if (runningRef.current === 0) check();
    }, statusCheckMs);
    const onRequest = (event: Event) => {
      const detail = (event as CustomEvent<RequestEventDetail>).detail;
      if (!detail || detail.id !== id) return;
      if (detail.phase === "start") runningRef.current += 1;
      else runningRef.current = Math.max(0, runningRef.current - 1);
      setRunning(runningRef.current);
      if (detail.phase === "end" && detail.failed) check();
    };
    const onDisconnected = (event: Event) => {
      if ((event as CustomEvent<string>).detail !== id) return;
      generation.current += 1;
      setState("disconnected");
    };
    window.addEventListener("tessary:request", onRequest);
    window.addEventListener("tessary:disconnected", onDisconnected);
    return () => {
      clearInterval(timer);
      window.removeEventListener("tessary:request", onRequest);
      window.removeEventListener("tessary:disconnected", onDisconnected);
      if (generation.current === mine) generation.current += 1;
    };
  }, [id, check]);

  const reconnect = useCallback(() => {
    if (!id || reconnecting.current) return;
    const token = {};
    reconnecting.current = token;
    generation.current += 1;
    const mine = generation.current;
    setState("connecting");
    setFailure("");
    callService("reconnect", { id }).then(
      () => {
        if (generation.current !== mine) return;
        setState("connected");
        reconnected.current();
      },
      (err: unknown) => {
        if (generation.current !== mine) return;
        setState("disconnected");
        setFailure(errorText(err));
      },
    ).finally(() => {
      if (reconnecting.current === token) reconnecting.current = undefined;
    });
  }, [id]);

  return { state, failure, running, reconnect };
}
