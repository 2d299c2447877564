import "./settings.css";
import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { boundMethods } from "../bridge/globals";
import { errorText } from "../lib/helpers";
import { callService } from "../lib/service";
import { DialogButton, DialogFrame, TextInput } from "../ui";

export interface McpDialogProps {
  open: boolean;
  onOpenChange: (open: boolean) => void;
}

/** The MCP host as the shell reports it. */
export interface McpStatus {
  running: boolean;
  endpoint: string;
  token: string;
  port: number;
}

export const defaultMcpPort = "43171";

/** What an agent's client needs to reach the running server; "" while it is stopped. */
export function clientConfiguration(status: McpStatus | undefined): string {
  if (!status?.running) return "";
  const server = { type: "http", url: status.endpoint, headers: { Authorization: `Bearer ${status.token}` } };
  return JSON.stringify({ mcpServers: { tessary: server } }, null, 2);
}

/** Starts and stops the local MCP server and shows the configuration an agent needs. */
export function McpDialog({ open, onOpenChange }: McpDialogProps) {
  const [status, setStatus] = useState<McpStatus>();
  const [port, setPort] = useState(defaultMcpPort);
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);
  const [copied, setCopied] = useState(false);

  useEffect(() => {
    if (!open) return;
    let alive = true;
    callService<McpStatus>("mcpStatus").then(
      (answer) => {
        if (!alive) return;
        setStatus(answer);
        setError("");
        if (answer.running) setPort(String(answer.port));
      },
      (err: unknown) => alive && setError(errorText(err)),
    );
    return () => {
      alive = false;
    };
  }, [open]);

  const running = status?.running === true;
  const configuration = clientConfiguration(status);

  async function toggle() {
    setBusy(true);
    setError("");
    setCopied(false);
    try {
      const answer = await callService<McpStatus>("mcpConfigure", { enabled: !running, port: Number(port) });
      setStatus(answer);
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  }

  async function copy() {
    // An earlier failure no longer stands beside this attempt's outcome.
    setError("");
    setCopied(false);
    try {
      const methods = boundMethods();
      if (!methods?.CopyText) throw new Error("Clipboard access unavailable");
      await methods.CopyText(configuration);
      setCopied(true);
    } catch (err) {
      setError(errorText(err));
    }
  }

  return (
    <DialogFrame
      open={open}
      onOpenChange={onOpenChange}
      title="AI agent access · MCP"
      description="Connect an AI agent to this desktop workspace using Streamable HTTP."
      className="mcp-dialog utility-panel"
    >
      <div className="panel-scroll mcp-body">
        <div className="mcp-controls">
          <label htmlFor="mcp-port">Local port</label>
          <TextInput
            id="mcp-port"
            type="number"
            min={1024}
            max={65535}
            value={port}
            disabled={running || busy}
            onChange={(e) => setPort(e.target.value)}
          />
          <DialogButton className="mcp-toggle" disabled={busy || !status} onClick={() => void toggle()}>
            {busy ? "Please wait…" : running ? "Stop server" : "Start server"}
          </DialogButton>
        </div>
        <div className="mcp-status" role="status">
          {running ? `Listening at ${status?.endpoint}` : "Server stopped"}
        </div>
        <p className="mcp-help">
          Agents can list saved connections, connect, inspect tables and run queries. Writes require Edit mode on the connection. Running queries appear in
          Processes.
        </p>
        {running ? (
          <>
            <label className="mcp-config-label" htmlFor="mcp-config">
              Client configuration
            </label>
            <ConfigurationText text={configuration} />
            <div>
              <DialogButton variant="outline" onClick={() => void copy()}>
                {copied ? "Copied" : "Copy configuration"}
              </DialogButton>
            </div>
            <p className="mcp-help">
              This configuration contains your access token. Stopping the server revokes it; starting creates a new token. Tessary must remain open.
            </p>
          </>
        ) : null}
        {error ? (
          <div className="error-banner" role="alert">
            {error}
          </div>
        ) : null}
      </div>
    </DialogFrame>
  );
}

/**
 * The configuration in a read-only text area whose long lines (the token's) wrap inside its box,
 * as tall as its wrapped text, so every line is in sight at any width.
 */
function ConfigurationText({ text }: { text: string }) {
  const area = useRef<HTMLTextAreaElement>(null);
  useLayoutEffect(() => {
    const el = area.current;
    if (!el) return;
    const fit = () => {
      el.style.height = "auto";
      el.style.height = `${el.scrollHeight + el.offsetHeight - el.clientHeight}px`;
    };
    fit();
    window.addEventListener("resize", fit);
    return () => window.removeEventListener("resize", fit);
  }, [text]);
  return <textarea ref={area} id="mcp-config" className="mcp-config" readOnly spellCheck={false} value={text} />;
}
