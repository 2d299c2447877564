// A shell for screen tests: TracedCall answers from handlers by method; other bound methods are spies.
import { vi } from "vitest";
import type { BoundMethods } from "../bridge/globals";

export type Handler = (payload: Record<string, unknown>) => unknown | Promise<unknown>;

export class ServiceError extends Error {}

export function installShell(handlers: Record<string, Handler>) {
  const calls: { method: string; payload: Record<string, unknown> }[] = [];
  const methods = {
    TracedCall: vi.fn(async (method: unknown, payload: unknown) => {
      const parsed = JSON.parse(String(payload || "{}")) as Record<string, unknown>;
      calls.push({ method: String(method), payload: parsed });
      const handler = handlers[String(method)];
      if (!handler) return { error: "unknown operation" };
      try {
        const result = await handler(parsed);
        return result === undefined ? {} : { result };
      } catch (err) {
        return { error: (err as Error).message };
      }
    }),
    SetPendingCount: vi.fn(async () => undefined),
    SetWorkspaceOpen: vi.fn(async () => undefined),
    CloseWindow: vi.fn(async () => undefined),
    PromoteTrace: vi.fn(async () => undefined),
    CopyText: vi.fn(async () => undefined),
  };
  window.boundMethods = methods as unknown as BoundMethods;
  window.nativePlatform = "desktop";
  return { calls, methods, called: (method: string) => calls.filter((call) => call.method === method) };
}

/** A promise with its resolve and reject at hand. */
export function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (err: Error) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}
