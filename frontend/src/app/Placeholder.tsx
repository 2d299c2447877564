import { Database } from "lucide-react";
import { useEffect, useState } from "react";
import { boundMethods } from "../bridge/globals";
import { errorText } from "../lib/helpers";
import { callService } from "../lib/service";
import { EmptyText, ErrorBox } from "../ui";
import { Frame } from "./Frame";

interface AppInfo {
  version: string;
  build: string;
}

/** The root shown until the workspace screen exists: the frame and the shell's "appInfo" answer. */
export function Placeholder() {
  const bridged = Boolean(boundMethods());
  const [info, setInfo] = useState<AppInfo>();
  const [error, setError] = useState("");

  useEffect(() => {
    if (!bridged) return;
    let live = true;
    callService<AppInfo>("appInfo").then(
      (answer) => live && setInfo(answer),
      (err: unknown) => live && setError(errorText(err)),
    );
    return () => {
      live = false;
    };
  }, [bridged]);

  return (
    <Frame
      titlebar={
        <div className="titlebar-center" style={{ background: "var(--surface)" }}>
          local <span className="pill-divider">|</span> Tessary
        </div>
      }
      sidebar={<EmptyText>No connection open</EmptyText>}
      tabbar={
        <span className="flex items-center gap-2 px-3 text-xs text-muted-foreground">
          <Database size={14} aria-hidden /> Workspace
        </span>
      }
      statusbar={
        <div className="status-group">
          <span className="status-dot disconnected" />
          <span>Disconnected</span>
        </div>
      }
    >
      <section className="flex flex-1 flex-col items-center justify-center gap-2 p-6 text-center" data-testid="app-info">
        {!bridged ? (
          <EmptyText>Tessary runs in its desktop window; this page cannot reach the services on its own.</EmptyText>
        ) : error ? (
          <ErrorBox>{error}</ErrorBox>
        ) : info ? (
          <p className="text-sm">
            Tessary {info.version} <span className="text-muted-foreground">(build {info.build})</span>
          </p>
        ) : (
          <EmptyText>Loading…</EmptyText>
        )}
      </section>
    </Frame>
  );
}
