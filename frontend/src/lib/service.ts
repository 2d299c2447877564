// The one way a screen calls a service method: through the shell's traced call, following query
// streams to their end and announcing connection-bound calls to the rest of the page.
import { boundMethods } from "../bridge/globals";
import { activeReporter } from "../reporting/reporter";
import { writeJson } from "./json";

export interface TracedAnswer {
  result?: unknown;
  error?: string;
  exception?: boolean;
  traceId?: string;
}

interface StreamRecord {
  result?: unknown;
  done?: boolean;
  error?: string;
  exception?: boolean;
  traceId?: string;
  version?: number;
}

export interface RequestEventDetail {
  id: string;
  op: string;
  phase: "start" | "end";
  failed: boolean;
}

export interface LinkedCall {
  traceId: string;
  method: string;
  time: number;
}

const connectionBound = new Set(["schemas", "tables", "columns", "indexes", "query", "applyChanges", "reconnect"]);
const pollingPrefixes = ["connectionStatus", "processes", "queryStream", "exportStatus", "backupStatus"];
const reportedLimit = 256;
export const streamPollMs = 60;

let lastCall: LinkedCall | undefined;
const reportedCalls = new Set<string>();

/** The last traced call worth linking a page failure to. */
export function linkedCall(): LinkedCall | undefined {
  return lastCall;
}

/** Forgets the page's call memory; for tests. */
export function resetServiceState(): void {
  lastCall = undefined;
  reportedCalls.clear();
}

function hex(bytes: Uint8Array): string {
  return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
}

export function newTraceparent(): string {
  const digits = hex(crypto.getRandomValues(new Uint8Array(24)));
  return `00-${digits.slice(0, 32)}-${digits.slice(32)}-01`;
}

export function rememberCall(traceId: unknown, method: string): void {
  if (typeof traceId !== "string" || !/^[0-9a-f]{32}$/.test(traceId)) return;
  if (pollingPrefixes.some((prefix) => method.startsWith(prefix))) return;
  lastCall = { traceId, method, time: Date.now() };
}

export function requestPromotion(traceId: string): void {
  const promote = boundMethods()?.PromoteTrace;
  if (!promote) return;
  try {
    void promote(traceId).catch(() => undefined);
  } catch {
    // Promotion is best effort.
  }
}

function reportAnswer(method: string, answer: { error?: string; traceId?: string }, message: string): void {
  const traceId = answer.traceId || "";
  const key = traceId ? `${method}:${traceId}` : "";
  if (key && reportedCalls.has(key)) return;
  if (key) {
    reportedCalls.add(key);
    if (reportedCalls.size > reportedLimit) reportedCalls.delete(reportedCalls.values().next().value as string);
  }
  activeReporter()?.captureException(new Error(message), {
    attributes: { "rpc.method": method, correlation: "explicit-rpc" },
    traceId: traceId || undefined,
  });
}

/** A failed call's error; a call that fails with a result too (a host key to trust) keeps it. */
export interface ServiceFailure extends Error {
  result?: unknown;
}

export function serviceError(method: string, answer: TracedAnswer | StreamRecord): Error {
  const message = answer.error || "The request failed";
  if (answer.exception === true) reportAnswer(method, answer, message);
  return new Error(message);
}

export function reportResultException(method: string, result: unknown): void {
  if (!result || typeof result !== "object") return;
  const record = result as StreamRecord;
  if (record.exception !== true || !record.error) return;
  reportAnswer(method === "queryStream" ? "query" : method, record, record.error);
}

export async function sendCall(method: string, payload: unknown): Promise<unknown> {
  const traceparent = newTraceparent();
  const methods = boundMethods();
  if (methods?.TracedCall) {
    const answer = ((await methods.TracedCall(method, writeJson(payload), traceparent)) ?? {}) as TracedAnswer;
    rememberCall(answer.traceId, method);
    if (answer.error || answer.exception === true) {
      const failure: ServiceFailure = serviceError(method, answer);
      if (answer.result !== undefined) failure.result = answer.result;
      throw failure;
    }
    reportResultException(method, answer.result);
    return answer.result;
  }
  if (methods) return methods.Call(method, writeJson(payload));
  throw new Error("desktop bridge unavailable");
}

function announce(detail: RequestEventDetail): void {
  window.dispatchEvent(new CustomEvent<RequestEventDetail>("tessary:request", { detail }));
}

const wait = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

async function followStream(method: string, streamId: unknown, onPartial?: (result: unknown) => void): Promise<unknown> {
  let lastVersion = -1;
  for (;;) {
    const record = ((await sendCall("queryStream", { requestId: streamId })) ?? {}) as StreamRecord;
    if (record.error) throw serviceError(method, record);
    if (record.version !== lastVersion) {
      lastVersion = record.version ?? -1;
      onPartial?.(record.result);
    }
    if (record.done === true) return record.result;
    await wait(streamPollMs);
  }
}

export async function callService<T = unknown>(
  method: string,
  payload: Record<string, unknown> = {},
  onPartial?: (result: T) => void,
): Promise<T> {
  const id = payload.id;
  const announced = typeof id === "string" && id !== "" && connectionBound.has(method);
  if (announced) announce({ id, op: method, phase: "start", failed: false });
  let failed = false;
  try {
    const sent = method === "query" ? { ...payload, stream: true } : payload;
    const answer = await sendCall(method, sent);
    if (answer && typeof answer === "object" && (answer as { queryStream?: unknown }).queryStream) {
      return (await followStream(method, (answer as { queryStream: unknown }).queryStream, onPartial as
        | ((result: unknown) => void)
        | undefined)) as T;
    }
    return answer as T;
  } catch (err) {
    failed = true;
    throw err;
  } finally {
    if (announced) announce({ id, op: method, phase: "end", failed });
  }
}
