// The page runtime of the desktop shell: calls bound methods by name, delivers the shell's events
// and answers the system information. Loaded on its own, only when the page runs in the shell.
import type { ShellEnvironment, ShellSigns, ShellTransport, WebkitMessageHandler } from "./globals";

type Handler = (data: unknown) => void;

const handlers = new Map<string, Set<Handler>>();
let events: EventSource | undefined;

function signs(): ShellSigns {
  window.__tessary ??= {};
  return window.__tessary;
}

function messageHandler(): WebkitMessageHandler | undefined {
  return window.webkit?.messageHandlers?.tessary;
}

export function transport(): ShellTransport {
  const given = signs().transport;
  if (given === "http" || given === "webkit") return given;
  return messageHandler() ? "webkit" : "http";
}

function dispatch(name: string, data: unknown): void {
  for (const handler of [...(handlers.get(name) ?? [])]) {
    try {
      handler(data);
    } catch (err) {
      // One failing listener must not keep the event from the others.
      queueMicrotask(() => {
        throw err;
      });
    }
  }
}

function failure(reason: unknown): Error {
  if (reason instanceof Error) return reason;
  if (typeof reason === "string") return new Error(reason);
  if (reason && typeof reason === "object" && typeof (reason as { message?: unknown }).message === "string") {
    return new Error((reason as { message: string }).message);
  }
  return new Error(String(reason));
}

async function httpCall(object: string, method: string, args: unknown[]): Promise<unknown> {
  const response = await fetch("/__tessary/call", {
    method: "POST",
    headers: { "Content-Type": "application/json", "X-Tessary-Client": signs().token ?? "" },
    body: JSON.stringify({ object, method, args }),
  });
  const text = await response.text();
  if (!response.ok) throw new Error(text || `${response.status} ${response.statusText}`);
  const type = response.headers.get("Content-Type") ?? "";
  return type.includes("json") ? JSON.parse(text) : text;
}

/** Calls `object.method` of the shell with the given arguments. */
export async function call(object: string, method: string, args: unknown[]): Promise<unknown> {
  if (transport() === "http") return httpCall(object, method, args);
  const shellCall = signs().call;
  const handler = messageHandler();
  if (!shellCall && !handler) throw new Error("desktop bridge unavailable");
  try {
    return await (shellCall ? shellCall(object, method, args) : handler!.postMessage({ object, method, args }));
  } catch (reason) {
    throw failure(reason);
  }
}

function listen(): void {
  signs().emit = dispatch;
  if (transport() !== "http" || events || typeof EventSource === "undefined") return;
  events = new EventSource(`/__tessary/events?client=${encodeURIComponent(signs().token ?? "")}`);
  events.onmessage = (message: MessageEvent<string>) => {
    let event: { name?: unknown; data?: unknown };
    try {
      event = JSON.parse(message.data) as typeof event;
    } catch {
      return;
    }
    if (typeof event.name === "string") dispatch(event.name, event.data);
  };
}

/** Subscribes to a shell event; gives the function that ends the subscription. */
export function on(name: string, handler: Handler): () => void {
  listen();
  let set = handlers.get(name);
  if (!set) handlers.set(name, (set = new Set()));
  set.add(handler);
  return () => {
    set.delete(handler);
  };
}

function localEnvironment(): ShellEnvironment {
  const agent = navigator.userAgent;
  const os = /Mac OS X|Macintosh/.test(agent) ? "darwin" : /Windows/.test(agent) ? "windows" : "linux";
  return { os, arch: "", platform: "desktop" };
}

/** The shell's system information: the injected environment, else the runtime's answer. */
export async function environment(): Promise<ShellEnvironment> {
  const given = signs().env;
  if (given) return given;
  let env: ShellEnvironment;
  if (transport() === "http") {
    const response = await fetch("/__tessary/environment", {
      headers: { "X-Tessary-Client": signs().token ?? "" },
    });
    if (!response.ok) throw new Error((await response.text()) || response.statusText);
    env = (await response.json()) as ShellEnvironment;
  } else {
    // The web view's shell injects its environment; a page without one is on this machine.
    env = localEnvironment();
  }
  signs().env = env;
  return env;
}
