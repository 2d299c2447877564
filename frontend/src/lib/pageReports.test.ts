import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { BoundMethods } from "../bridge/globals";
import { createReporter, stackWithHeader, type PageReport } from "../reporting/reporter";
import { beforeCapture, reportAddress, reportOptions, resetReportState, rewriteStack } from "./pageReports";
import { callService, resetServiceState } from "./service";

const key = "0123456789abcdef0123456789abcdef";
const traceA = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
const traceB = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";

const v8Stack = [
  "TypeError: Cannot read properties of undefined (reading 'password')",
  "    at render (http://127.0.0.1:4173/assets/index-abc.js?v=3:10:20)",
  "    at async http://127.0.0.1:4173/assets/index-abc.js#frag:5:1",
].join("\n");

const jscStack = [
  "render@tessary://workspace/assets/index-abc.js?v=3:10:20",
  "dispatch@tessary://workspace/assets/index-abc.js:5:1",
  "global code@tessary://workspace/index.html#top:1:1",
].join("\n");

function errorWith(name: string, message: string, stack: string): Error {
  const err = new Error(message);
  err.name = name;
  Object.defineProperty(err, "stack", { value: stack });
  return err;
}

function exceptionReport(overrides: Partial<PageReport> = {}): PageReport {
  return {
    kind: "exception",
    type: "TypeError",
    message: "bad",
    stack: "TypeError: bad\n    at f (app.js:1:2)",
    attributes: {},
    version: "0.1.3",
    time: Date.now(),
    ...overrides,
  };
}

beforeEach(() => {
  vi.useFakeTimers();
  resetReportState();
  resetServiceState();
});

afterEach(() => {
  vi.useRealTimers();
  delete window.boundMethods;
  delete window.nativePlatform;
});

describe("stack text", () => {
  it.each([
    [
      "V8",
      "TypeError",
      "Cannot read properties of undefined (reading 'password')",
      v8Stack,
      [
        "TypeError: Tessary exception",
        "    at render (http://127.0.0.1:4173/assets/index-abc.js:10:20)",
        "    at async http://127.0.0.1:4173/assets/index-abc.js:5:1",
      ],
    ],
    [
      "JavaScriptCore",
      "RangeError",
      "Maximum call stack size exceeded.",
      jscStack,
      [
        "RangeError: Tessary exception",
        "render@tessary://workspace/assets/index-abc.js:10:20",
        "dispatch@tessary://workspace/assets/index-abc.js:5:1",
        "global code@tessary://workspace/index.html:1:1",
      ],
    ],
    [
      "V8 with a multi-line message that looks like frames",
      "Error",
      "login failed for admin@db.internal:5432\n    at user@host:1 password=hunter2",
      "Error: login failed for admin@db.internal:5432\n    at user@host:1 password=hunter2\n    at connect (app.js:3:4)",
      ["Error: Tessary exception", "    at connect (app.js:3:4)"],
    ],
    [
      "a custom type ending in Exception",
      "QueryException",
      "select * from secrets",
      "QueryException: select * from secrets\n    at run (app.js:1:1)",
      ["QueryException: Tessary exception", "    at run (app.js:1:1)"],
    ],
    [
      "a type that names no Error or Exception",
      "Oops",
      "nothing to see",
      "Oops: nothing to see\nnot a frame line\n    at f (app.js:1:1)",
      ["Error: Tessary exception", "    at f (app.js:1:1)"],
    ],
    [
      "a one-letter message that also occurs in the frames",
      "TypeError",
      "e",
      "TypeError: e\n    at e (app.js:1:1)",
      ["TypeError: Tessary exception", "    at e (app.js:1:1)"],
    ],
    ["no stack at all", "SyntaxError", "Unexpected token '<' in value 42", "", ["SyntaxError: Tessary exception"]],
  ])("%s", (_, name, message, stack, expected) => {
    const full = stackWithHeader(name, message, stack);
    const rewritten = rewriteStack(full, message);
    expect(rewritten.split("\n")).toEqual(expected);
    for (const secret of ["password", "admin@db", "hunter2", "secrets", "42"]) expect(rewritten).not.toContain(secret);
  });

  it("builds the missing first line of a JavaScriptCore stack from the error's name and message", () => {
    expect(stackWithHeader("TypeError", "x is null", jscStack).split("\n")[0]).toBe("TypeError: x is null");
    expect(stackWithHeader("TypeError", "x is null", "TypeError: x is null\n    at f (a.js:1:1)")).toBe(
      "TypeError: x is null\n    at f (a.js:1:1)",
    );
    expect(stackWithHeader("Error", "", "")).toBe("Error");
  });
});

describe("before-capture hook", () => {
  it("drops plain messages and sends exceptions with the fixed attributes and no message", () => {
    expect(beforeCapture(exceptionReport({ kind: "message" }))).toBeNull();
    window.nativePlatform = "desktop";
    const out = beforeCapture(exceptionReport({ message: "user@host", attributes: { url: "x", extra: "kept" } }))!;
    expect(out.message).toBe("");
    expect(out.type).toBe("TypeError");
    expect(out.attributes).toEqual({
      extra: "kept",
      url: "tessary://workspace",
      path: "/",
      referrer: "",
      "app.platform": "desktop",
    });
    resetReportState();
    delete window.nativePlatform;
    expect(beforeCapture(exceptionReport())!.attributes["app.platform"]).toBe("browser");
  });

  it.each<[string, number, string, string | undefined, boolean]>([
    ["4 s after a traced call", 4000, "tables", traceA, true],
    ["6 s after a traced call", 6000, "tables", undefined, false],
    ["just under 5 s", 4999, "columns", traceA, true],
    ["at 5 s", 5000, "columns", undefined, false],
  ])("links a page error %s", async (_, delay, method, linked, promotedExpected) => {
    const promote = vi.fn(async () => undefined);
    window.boundMethods = {
      TracedCall: vi.fn(async () => ({ result: [], traceId: traceA })),
      PromoteTrace: promote,
    } as unknown as BoundMethods;
    await callService(method);
    vi.advanceTimersByTime(delay);
    const out = beforeCapture(exceptionReport())!;
    expect(out.traceId).toBe(linked);
    if (linked) expect(out.attributes).toMatchObject({ correlation: "recent-rpc", "rpc.method": method });
    else expect(out.attributes.correlation).toBeUndefined();
    expect(promote).toHaveBeenCalledTimes(promotedExpected ? 1 : 0);
    if (promotedExpected) expect(promote).toHaveBeenCalledWith(traceA);
  });

  it("keeps the link to the earlier call across polls", async () => {
    let trace = traceA;
    window.boundMethods = {
      TracedCall: vi.fn(async () => ({ result: {}, traceId: trace })),
      PromoteTrace: vi.fn(async () => undefined),
    } as unknown as BoundMethods;
    await callService("tables");
    trace = traceB;
    await callService("queryStream", { requestId: "query-1" });
    await callService("processes", { id: "c1" });
    expect(beforeCapture(exceptionReport())!.traceId).toBe(traceA);
  });

  it("leaves an explicit report's own trace id in place", () => {
    const out = beforeCapture(exceptionReport({ traceId: traceB, attributes: { correlation: "explicit-rpc" } }))!;
    expect(out.traceId).toBe(traceB);
    expect(out.attributes.correlation).toBe("explicit-rpc");
  });

  it.each<[string, number, boolean]>([
    ["within 5 s", 4999, false],
    ["after 5 s", 5000, true],
  ])("sends the same error again only %s", (_, delay, again) => {
    expect(beforeCapture(exceptionReport())).not.toBeNull();
    vi.advanceTimersByTime(delay);
    expect(beforeCapture(exceptionReport()) !== null).toBe(again);
  });

  it("tells reports apart by trace id and stack, not by message", () => {
    expect(beforeCapture(exceptionReport({ message: "a", stack: "TypeError: a\n    at f (x.js:1:1)" }))).not.toBeNull();
    expect(beforeCapture(exceptionReport({ message: "b", stack: "TypeError: b\n    at f (x.js:1:1)" }))).toBeNull();
    expect(beforeCapture(exceptionReport({ message: "b", stack: "TypeError: b\n    at g (x.js:1:1)" }))).not.toBeNull();
    expect(beforeCapture(exceptionReport({ traceId: traceA }))).not.toBeNull();
  });
});

describe("page reporter", () => {
  function reporterWithSink(address = `${key}@https://reports.invalid/api/report`) {
    const sent: { endpoint: string; key: string; report: PageReport }[] = [];
    const reporter = createReporter({
      ...reportOptions,
      address,
      send: async (endpoint, k, report) => {
        sent.push({ endpoint, key: k, report });
      },
    });
    return { reporter, sent };
  }

  it("reports the application's version", () => {
    expect(reportOptions.version).toBe("0.1.3");
  });

  it.each([
    ["no settings", undefined, undefined, ""],
    ["only a key", undefined, key, ""],
    ["both", "https://reports.example/", key, `${key}@https://reports.example/api/report`],
  ])("report address from %s", (_, url, k, address) => {
    expect(reportAddress(url, k)).toBe(address);
  });

  it("is off without a well-formed address", () => {
    for (const address of ["", "nokey", `short@https://r.example/api/report`, `${key}@ftp://r.example`]) {
      const { reporter, sent } = reporterWithSink(address);
      reporter.captureException(new Error("x"));
      expect(reporter.enabled).toBe(false);
      expect(sent).toEqual([]);
    }
  });

  it("sends a JavaScriptCore error once, without its message, and drops thrown non-errors", () => {
    const { reporter, sent } = reporterWithSink();
    const err = errorWith("TypeError", "secret value 'hunter2'", jscStack);
    reporter.captureException(err);
    reporter.captureException(err);
    reporter.captureException("just a string");
    expect(sent).toHaveLength(1);
    expect(sent[0].endpoint).toBe("https://reports.invalid/api/report");
    expect(sent[0].key).toBe(key);
    expect(sent[0].report.version).toBe("0.1.3");
    expect(sent[0].report.stack.split("\n")[0]).toBe("TypeError: Tessary exception");
    expect(JSON.stringify(sent[0].report)).not.toContain("hunter2");
  });

  it("catches uncaught errors and unhandled rejections of the window", () => {
    const { reporter, sent } = reporterWithSink();
    const stop = reporter.install(window);
    window.dispatchEvent(new ErrorEvent("error", { error: errorWith("TypeError", "one", "TypeError: one\n    at a (x.js:1:1)") }));
    const rejection = new Event("unhandledrejection") as Event & { reason: unknown };
    rejection.reason = errorWith("RangeError", "two", "RangeError: two\n    at b (x.js:2:2)");
    window.dispatchEvent(rejection);
    stop();
    window.dispatchEvent(new ErrorEvent("error", { error: errorWith("Error", "three", "Error: three\n    at c (x.js:3:3)") }));
    expect(sent.map((s) => s.report.type)).toEqual(["TypeError", "RangeError"]);
  });

  it("never lets a failing delivery reach the page", async () => {
    const reporter = createReporter({
      ...reportOptions,
      address: `${key}@https://reports.invalid/api/report`,
      send: async () => {
        throw new Error("offline");
      },
    });
    expect(() => reporter.captureException(new Error("x"))).not.toThrow();
    await vi.advanceTimersByTimeAsync(0);
  });
});
