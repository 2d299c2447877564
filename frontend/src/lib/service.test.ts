import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { BoundMethods } from "../bridge/globals";
import { setActiveReporter, type CaptureOptions, type Reporter } from "../reporting/reporter";
import {
  callService,
  linkedCall,
  newTraceparent,
  resetServiceState,
  streamPollMs,
  type RequestEventDetail,
  type TracedAnswer,
} from "./service";

const traceA = "0123456789abcdef0123456789abcdef";

interface Sent {
  method: string;
  payload: unknown;
  traceparent: string;
}

/** A shell whose TracedCall answers from a script of answers per method. */
function fakeShell(answer: (method: string, payload: unknown) => TracedAnswer | Promise<TracedAnswer>) {
  const sent: Sent[] = [];
  const promoted: string[] = [];
  window.boundMethods = {
    TracedCall: vi.fn(async (method: unknown, payload: unknown, traceparent: unknown) => {
      const parsed = JSON.parse(payload as string) as unknown;
      sent.push({ method: method as string, payload: parsed, traceparent: traceparent as string });
      return answer(method as string, parsed);
    }),
    PromoteTrace: vi.fn(async (id: unknown) => {
      promoted.push(id as string);
    }),
  } as unknown as BoundMethods;
  return { sent, promoted };
}

function fakeReporter() {
  const reports: { error: unknown; options?: CaptureOptions }[] = [];
  const reporter: Reporter = {
    enabled: true,
    captureException: (error, options) => reports.push({ error, options }),
    install: () => () => undefined,
  };
  setActiveReporter(reporter);
  return reports;
}

function requestEvents() {
  const events: RequestEventDetail[] = [];
  const listener = (e: Event) => events.push((e as CustomEvent<RequestEventDetail>).detail);
  window.addEventListener("tessary:request", listener);
  return { events, stop: () => window.removeEventListener("tessary:request", listener) };
}

/** Lets the pending promise chain run without moving the clock. */
async function settle() {
  await vi.advanceTimersByTimeAsync(0);
}

beforeEach(() => {
  vi.useFakeTimers();
  resetServiceState();
});

afterEach(() => {
  vi.useRealTimers();
  delete window.boundMethods;
  setActiveReporter(undefined);
});

describe("callService without a stream", () => {
  it.each<[string, TracedAnswer, unknown, string | undefined]>([
    ["a result", { result: { version: "0.1.3" }, traceId: traceA }, { version: "0.1.3" }, undefined],
    ["a null result", { traceId: traceA }, undefined, undefined],
    ["an error", { error: "connection not found", traceId: traceA }, undefined, "connection not found"],
    ["an exception without text", { exception: true, traceId: traceA }, undefined, "The request failed"],
  ])("answers %s", async (_, answer, result, failure) => {
    const { sent } = fakeShell(() => answer);
    const done = callService("tables", { id: "c1", schema: "main" });
    if (failure) await expect(done).rejects.toThrow(failure);
    else await expect(done).resolves.toEqual(result);
    expect(sent).toHaveLength(1);
    expect(sent[0].method).toBe("tables");
    expect(sent[0].payload).toEqual({ id: "c1", schema: "main" });
  });

  it("sends a fresh sampled traceparent with every call", async () => {
    const { sent } = fakeShell(() => ({ result: 1 }));
    await callService("connections");
    await callService("connections");
    for (const call of sent) expect(call.traceparent).toMatch(/^00-[0-9a-f]{32}-[0-9a-f]{16}-01$/);
    expect(sent[0].traceparent).not.toBe(sent[1].traceparent);
    expect(newTraceparent()).toMatch(/^00-[0-9a-f]{32}-[0-9a-f]{16}-01$/);
  });

  it("uses the untraced Call when the shell has no TracedCall, and fails without any bridge", async () => {
    const call = vi.fn(async () => ({ ok: true }));
    window.boundMethods = { Call: call } as unknown as BoundMethods;
    await expect(callService("settings", { a: 1 })).resolves.toEqual({ ok: true });
    expect(call).toHaveBeenCalledWith("settings", '{"a":1}');
    delete window.boundMethods;
    await expect(callService("settings")).rejects.toThrow();
  });

  it("passes a failure of the bound method itself on", async () => {
    window.boundMethods = {
      TracedCall: vi.fn(async () => {
        throw new Error("bridge closed");
      }),
    } as unknown as BoundMethods;
    await expect(callService("connections")).rejects.toThrow("bridge closed");
  });
});

describe("callService following a query stream", () => {
  type Poll = { result?: unknown; done?: boolean; version: number; error?: string; exception?: boolean; traceId?: string };

  function streamShell(polls: Poll[], start: TracedAnswer = { result: { queryStream: "query-1" }, traceId: traceA }) {
    let next = 0;
    return fakeShell((method) => {
      if (method === "query") return start;
      if (method === "queryStream") return { result: polls[Math.min(next++, polls.length - 1)] };
      return { error: "unknown operation" };
    });
  }

  it("sends every query as a stream and gives the result of a stream done at the first poll", async () => {
    const { sent } = streamShell([{ result: { rows: [[1]] }, done: true, version: 3 }]);
    const partial = vi.fn();
    const result = callService("query", { id: "c1", sql: "select 1", stream: false }, partial);
    await settle();
    await expect(result).resolves.toEqual({ rows: [[1]] });
    expect(sent.map((s) => s.method)).toEqual(["query", "queryStream"]);
    expect(sent[0].payload).toEqual({ id: "c1", sql: "select 1", stream: true });
    expect(sent[1].payload).toEqual({ requestId: "query-1" });
    expect(partial).toHaveBeenCalledTimes(1);
  });

  it("polls at once, then 60 ms after each answer, handing on only changed versions", async () => {
    const polls: Poll[] = [
      { result: { rows: [] }, version: 0 },
      { result: { rows: [] }, version: 0 },
      { result: { rows: [[1]] }, version: 2 },
      { result: { rows: [[1], [2]] }, version: 4, done: true },
    ];
    const { sent } = streamShell(polls);
    const partial = vi.fn();
    const result = callService("query", { id: "c1" }, partial);
    await settle();
    const pollsSent = () => sent.filter((s) => s.method === "queryStream").length;
    expect(pollsSent()).toBe(1);
    await vi.advanceTimersByTimeAsync(streamPollMs - 1);
    expect(pollsSent()).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(pollsSent()).toBe(2);
    await vi.advanceTimersByTimeAsync(streamPollMs * 2);
    await expect(result).resolves.toEqual({ rows: [[1], [2]] });
    expect(pollsSent()).toBe(4);
    expect(partial.mock.calls.map((c) => c[0])).toEqual([{ rows: [] }, { rows: [[1]] }, { rows: [[1], [2]] }]);
  });

  it("fails with the stream's error and reports an exception once for query and its trace", async () => {
    const reports = fakeReporter();
    streamShell([{ result: { rows: [] }, version: 1, done: true, error: "deadline exceeded", exception: true, traceId: traceA }]);
    const result = callService("query", { id: "c1" });
    const failed = expect(result).rejects.toThrow("deadline exceeded");
    await settle();
    await failed;
    expect(reports).toHaveLength(1);
    expect(reports[0].options).toEqual({
      attributes: { "rpc.method": "query", correlation: "explicit-rpc" },
      traceId: traceA,
    });
  });

  it.each([
    ["an expected stream failure", { version: 1, done: true, error: "canceled", traceId: traceA } as Poll, "canceled"],
    ["an expired stream", undefined, "query stream expired"],
  ])("fails without a report on %s", async (_, poll, message) => {
    const reports = fakeReporter();
    if (poll) streamShell([poll]);
    else
      fakeShell((method) =>
        method === "query" ? { result: { queryStream: "query-9" } } : { error: "query stream expired", traceId: traceA },
      );
    const failed = expect(callService("query", { id: "c1" })).rejects.toThrow(message);
    await settle();
    await failed;
    expect(reports).toEqual([]);
  });

  it("stops polling once the stream failed", async () => {
    const { sent } = streamShell([{ version: 1, done: false, error: "boom" }]);
    const failed = expect(callService("query", { id: "c1" })).rejects.toThrow("boom");
    await settle();
    await failed;
    await vi.advanceTimersByTimeAsync(streamPollMs * 5);
    expect(sent.filter((s) => s.method === "queryStream")).toHaveLength(1);
  });
});

describe("connection-bound call announcements", () => {
  it.each<[string, string, Record<string, unknown>, TracedAnswer, RequestEventDetail[]]>([
    ["tables with an id", "tables", { id: "c1" }, { result: [] }, [
      { id: "c1", op: "tables", phase: "start", failed: false },
      { id: "c1", op: "tables", phase: "end", failed: false },
    ]],
    ["a failed reconnect", "reconnect", { id: "c2" }, { error: "refused" }, [
      { id: "c2", op: "reconnect", phase: "start", failed: false },
      { id: "c2", op: "reconnect", phase: "end", failed: true },
    ]],
    ["applyChanges", "applyChanges", { id: "c3", changes: [] }, { result: {} }, [
      { id: "c3", op: "applyChanges", phase: "start", failed: false },
      { id: "c3", op: "applyChanges", phase: "end", failed: false },
    ]],
    ["an empty id", "tables", { id: "" }, { result: [] }, []],
    ["a method that is not connection-bound", "exportStatus", { id: "c1" }, { result: {} }, []],
    ["no payload", "schemas", {}, { result: [] }, []],
  ])("%s", async (_, method, payload, answer, expected) => {
    fakeShell(() => answer);
    const { events, stop } = requestEvents();
    await callService(method, payload).catch(() => undefined);
    stop();
    expect(events).toEqual(expected);
  });

  it("announces the end of a streamed query only after its last poll", async () => {
    let polls = 0;
    fakeShell((method) =>
      method === "query"
        ? { result: { queryStream: "query-2" } }
        : { result: { version: ++polls, done: polls === 2, result: {} } },
    );
    const { events, stop } = requestEvents();
    const result = callService("query", { id: "c1" });
    await settle();
    expect(events.map((e) => e.phase)).toEqual(["start"]);
    await vi.advanceTimersByTimeAsync(streamPollMs);
    await result;
    stop();
    expect(events.map((e) => e.phase)).toEqual(["start", "end"]);
  });
});

describe("reported service answers", () => {
  it("reports an exception answer once per method and trace id, and forgets the oldest beyond 256", async () => {
    const reports = fakeReporter();
    const traceOf = (i: number) => i.toString(16).padStart(32, "0");
    let trace = traceOf(0);
    fakeShell(() => ({ error: "internal failure", exception: true, traceId: trace }));
    await callService("tables").catch(() => undefined);
    await callService("tables").catch(() => undefined);
    expect(reports).toHaveLength(1);
    for (let i = 1; i <= 256; i++) {
      trace = traceOf(i);
      await callService("tables").catch(() => undefined);
    }
    expect(reports).toHaveLength(257);
    trace = traceOf(256);
    await callService("tables").catch(() => undefined);
    expect(reports).toHaveLength(257);
    trace = traceOf(0);
    await callService("tables").catch(() => undefined);
    expect(reports).toHaveLength(258);
  });

  it("reports a status record marked as exception although the call succeeds", async () => {
    const reports = fakeReporter();
    const record = { state: "failed", error: "disk full", exception: true, traceId: traceA };
    fakeShell(() => ({ result: record }));
    await expect(callService("exportStatus", { id: "job" })).resolves.toEqual(record);
    await callService("exportStatus", { id: "job" });
    expect(reports.map((r) => r.options?.attributes?.["rpc.method"])).toEqual(["exportStatus"]);
  });

  it("never reports an error answer without exception", async () => {
    const reports = fakeReporter();
    fakeShell(() => ({ error: "connection is disconnected; reconnect", traceId: traceA }));
    await callService("tables").catch(() => undefined);
    expect(reports).toEqual([]);
  });
});

describe("the linked call", () => {
  it.each<[string, string[], string | undefined]>([
    ["a traced call is remembered", ["tables"], "tables"],
    ["polling calls keep the earlier call", ["tables", "queryStream", "processes", "connectionStatus", "exportStatus", "backupStatus"], "tables"],
    ["the last answered call wins", ["tables", "columns"], "columns"],
    ["only polls leave it unset", ["processes"], undefined],
  ])("%s", async (_, methods, linked) => {
    fakeShell(() => ({ result: {}, traceId: traceA }));
    for (const method of methods) await callService(method);
    expect(linkedCall()?.method).toBe(linked);
  });

  it("ignores trace ids that are not 32 lower-case hexadecimal digits", async () => {
    let trace = traceA.toUpperCase();
    fakeShell(() => ({ result: {}, traceId: trace }));
    await callService("tables");
    trace = "abc";
    await callService("tables");
    expect(linkedCall()).toBeUndefined();
  });
});
