// The page's own failure reporter: catches uncaught errors and unhandled rejections, takes
// explicit reports with attributes and a trace id, passes every report through a hook that may
// change or drop it, and posts what is left to the report endpoint.

export interface PageReport {
  /** "message" for a thrown value that is no error object. */
  kind: "exception" | "message";
  type: string;
  message: string;
  /** The stack text, always beginning with a "Type: message" line. */
  stack: string;
  attributes: Record<string, string>;
  traceId?: string;
  version: string;
  time: number;
}

export interface CaptureOptions {
  attributes?: Record<string, string>;
  traceId?: string;
}

export interface ReporterOptions {
  /** "key@endpoint"; empty (or malformed) turns reporting off. */
  address: string;
  version: string;
  beforeCapture?: (report: PageReport) => PageReport | null;
  /** Delivers a report; the default posts it as JSON to the endpoint. */
  send?: (endpoint: string, key: string, report: PageReport) => Promise<void>;
}

export interface Reporter {
  readonly enabled: boolean;
  captureException(value: unknown, options?: CaptureOptions): void;
  /** Listens to the window's uncaught errors and rejections; gives the function that stops it. */
  install(target: Window): () => void;
}

const framePattern = /^\s*at |@.*:\d/;

export function looksLikeFrame(line: string): boolean {
  return framePattern.test(line);
}

function errorLike(value: unknown): value is { name?: unknown; message?: unknown; stack?: unknown } {
  return value instanceof Error || (typeof value === "object" && value !== null && typeof (value as Error).stack === "string");
}

/**
 * The error's stack with a "Type: message" first line. V8 writes that line itself; JavaScriptCore
 * gives only the frames, so the line is built from the error's name and message.
 */
export function stackWithHeader(name: string, message: string, stack: string): string {
  const header = message ? `${name}: ${message}` : name;
  const trimmed = stack.replace(/\s+$/, "");
  if (!trimmed) return header;
  const first = trimmed.split("\n", 1)[0];
  if (trimmed.startsWith(header) || !looksLikeFrame(first)) return trimmed;
  return `${header}\n${trimmed}`;
}

export function parseAddress(address: string): { key: string; endpoint: string } | undefined {
  const at = address.indexOf("@");
  if (at <= 0) return undefined;
  const key = address.slice(0, at);
  const endpoint = address.slice(at + 1);
  if (!/^[0-9a-fA-F]{32}$/.test(key) || !/^https?:\/\//.test(endpoint)) return undefined;
  return { key, endpoint };
}

async function post(endpoint: string, key: string, report: PageReport): Promise<void> {
  await fetch(endpoint, {
    method: "POST",
    keepalive: true,
    headers: { "Content-Type": "application/json", "X-Report-Key": key },
    body: JSON.stringify(report),
  });
}

export function createReporter(options: ReporterOptions): Reporter {
  const target = parseAddress(options.address);
  const send = options.send ?? post;

  function build(value: unknown, capture: CaptureOptions): PageReport {
    const base = {
      attributes: { ...capture.attributes },
      traceId: capture.traceId || undefined,
      version: options.version,
      time: Date.now(),
    };
    if (!errorLike(value)) {
      return { ...base, kind: "message", type: "", message: String(value), stack: "" };
    }
    const name = typeof value.name === "string" && value.name ? value.name : "Error";
    const message = typeof value.message === "string" ? value.message : "";
    const stack = typeof value.stack === "string" ? value.stack : "";
    return { ...base, kind: "exception", type: name, message, stack: stackWithHeader(name, message, stack) };
  }

  function captureException(value: unknown, capture: CaptureOptions = {}): void {
    if (!target) return;
    try {
      let report: PageReport | null = build(value, capture);
      if (options.beforeCapture) report = options.beforeCapture(report);
      if (report) void send(target.endpoint, target.key, report).catch(() => undefined);
    } catch {
      // Reporting never disturbs the page.
    }
  }

  function install(win: Window): () => void {
    const onError = (event: ErrorEvent) => captureException(event.error ?? event.message);
    const onRejection = (event: PromiseRejectionEvent) => captureException(event.reason);
    win.addEventListener("error", onError);
    win.addEventListener("unhandledrejection", onRejection);
    return () => {
      win.removeEventListener("error", onError);
      win.removeEventListener("unhandledrejection", onRejection);
    };
  }

  return { enabled: Boolean(target), captureException, install };
}

let active: Reporter | undefined;

/** The reporter of the page, set once at start-up. */
export function activeReporter(): Reporter | undefined {
  return active;
}

export function setActiveReporter(reporter: Reporter | undefined): void {
  active = reporter;
}
