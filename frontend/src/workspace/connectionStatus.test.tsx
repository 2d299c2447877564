import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { statusCheckMs, useConnectionStatus, type ConnectionStatus } from "./connectionStatus";
import { deferred, installShell } from "./testShell";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root;
let status: ConnectionStatus;
const reconnected = vi.fn();

function Probe({ id }: { id: string }) {
  status = useConnectionStatus(id, reconnected);
  return null;
}

async function mount(id: string) {
  await act(async () => root.render(<Probe id={id} />));
}

const flush = () => act(async () => vi.advanceTimersByTimeAsync(0));

function request(phase: "start" | "end", failed = false, id = "db") {
  window.dispatchEvent(new CustomEvent("tessary:request", { detail: { id, op: "tables", phase, failed } }));
}

beforeEach(() => {
  vi.useFakeTimers();
  reconnected.mockReset();
  root = createRoot(document.createElement("div"));
});

afterEach(async () => {
  await act(async () => root.unmount());
  vi.useRealTimers();
});

describe("connection status monitor", () => {
  it("checks at once, then every 15 s, but not while a request runs", async () => {
    const shell = installShell({ connectionStatus: () => undefined });
    await mount("db");
    await flush();
    expect(status.state).toBe("connected");
    expect(shell.called("connectionStatus")).toHaveLength(1);

    await act(async () => request("start"));
    await act(async () => vi.advanceTimersByTimeAsync(statusCheckMs * 2));
    expect(shell.called("connectionStatus")).toHaveLength(1);
    expect(status.running).toBe(1);

    await act(async () => request("end"));
    await act(async () => vi.advanceTimersByTimeAsync(statusCheckMs));
    expect(shell.called("connectionStatus")).toHaveLength(2);
  });

  it("checks after a failed request and shows the failure", async () => {
    let up = true;
    const shell = installShell({
      connectionStatus: () => {
        if (!up) throw new Error("connection refused");
      },
    });
    await mount("db");
    await flush();
    up = false;
    await act(async () => {
      request("start");
      request("end", true);
      request("end", true, "other");
    });
    await flush();
    expect(shell.called("connectionStatus")).toHaveLength(2);
    expect([status.state, status.failure]).toEqual(["disconnected", "connection refused"]);
    expect(status.running).toBe(0);
  });

  it("drops a check's answer overtaken by a reconnect, and reconnects once at a time", async () => {
    const check = deferred<void>();
    const again = deferred<void>();
    const shell = installShell({ connectionStatus: () => check.promise, reconnect: () => again.promise });
    await mount("db");
    await act(async () => {
      status.reconnect();
      status.reconnect();
    });
    expect(shell.called("reconnect")).toHaveLength(1);
    check.reject(new Error("stale failure"));
    await flush();
    expect(status.state).toBe("connecting");
    again.resolve();
    await flush();
    expect([status.state, status.failure]).toEqual(["connected", ""]);
    expect(reconnected).toHaveBeenCalledTimes(1);
  });

  it("turns disconnected on the workspace's disconnect and ignores the check under way", async () => {
    const check = deferred<void>();
    installShell({ connectionStatus: () => check.promise });
    await mount("db");
    await act(async () => window.dispatchEvent(new CustomEvent("tessary:disconnected", { detail: "db" })));
    check.resolve();
    await flush();
    expect(status.state).toBe("disconnected");
  });

  it("a failed reconnect shows the failure", async () => {
    installShell({ connectionStatus: () => undefined, reconnect: () => Promise.reject(new Error("server closed the connection")) });
    await mount("db");
    await flush();
    await act(async () => status.reconnect());
    await flush();
    expect([status.state, status.failure]).toEqual(["disconnected", "server closed the connection"]);
    expect(reconnected).not.toHaveBeenCalled();
  });
});
