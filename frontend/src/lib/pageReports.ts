// What the page's failure reports may carry and how they are tied to the service call before.
import { nativePlatform } from "../bridge/globals";
import { looksLikeFrame, type PageReport, type ReporterOptions } from "../reporting/reporter";
import { linkedCall, requestPromotion } from "./service";

const linkWindowMs = 5000;
const repeatWindowMs = 5000;

const recentReports = new Map<string, number>();

export function resetReportState(): void {
  recentReports.clear();
}

const typePattern = /^\s*([A-Za-z_$][\w$]*(?:Error|Exception))\b/;

/**
 * Cuts the error's message out of the stack's first line, where engines write it. The message
 * may span lines that look like frames, so it goes before the frames are picked.
 */
function withoutMessage(stack: string, message: string): string {
  if (!message) return stack;
  const lineEnd = stack.indexOf("\n") < 0 ? stack.length : stack.indexOf("\n");
  const colon = stack.indexOf(": ");
  const from = colon >= 0 && colon < lineEnd ? colon + 2 : 0;
  const at = stack.indexOf(message, from);
  if (at < 0 || stack.slice(0, at).includes("\n")) return stack;
  return stack.slice(0, at) + stack.slice(at + message.length);
}

/** The stack without the error's own text: a "Type: Tessary exception" line, then the frames. */
export function rewriteStack(stack: string, message: string): string {
  const text = withoutMessage(stack, message);
  const [first = "", ...rest] = text.split("\n");
  const type = typePattern.exec(first)?.[1] ?? "Error";
  const frames = rest
    .filter(looksLikeFrame)
    .map((line) => line.replace(/[?#][^\s):]*/g, ""));
  return [`${type}: Tessary exception`, ...frames].join("\n");
}

export function beforeCapture(report: PageReport): PageReport | null {
  if (report.kind !== "exception") return null;
  const stack = rewriteStack(report.stack, report.message);
  const out: PageReport = {
    ...report,
    type: stack.slice(0, stack.indexOf(":")),
    message: "",
    stack,
    attributes: {
      ...report.attributes,
      url: "tessary://workspace",
      path: "/",
      referrer: "",
      "app.platform": nativePlatform() ?? "browser",
    },
  };
  const now = Date.now();
  const last = linkedCall();
  if (!out.traceId && last && now - last.time < linkWindowMs) {
    out.traceId = last.traceId;
    out.attributes.correlation = "recent-rpc";
    out.attributes["rpc.method"] = last.method;
  }
  const key = `${out.traceId ?? ""}:${stack}`;
  for (const [seen, at] of recentReports) {
    if (now - at >= repeatWindowMs) recentReports.delete(seen);
  }
  if (recentReports.has(key)) return null;
  recentReports.set(key, now);
  if (out.traceId) requestPromotion(out.traceId);
  return out;
}

/** "key@endpoint" from the build's settings; empty when either is unset. */
export function reportAddress(baseUrl: string | undefined, key: string | undefined): string {
  if (!baseUrl || !key) return "";
  return `${key}@${baseUrl.replace(/\/+$/, "")}/api/report`;
}

export const reportOptions: ReporterOptions = {
  address: reportAddress(import.meta.env.VITE_TESSARY_REPORT_URL, import.meta.env.VITE_TESSARY_REPORT_KEY),
  version: __APP_VERSION__,
  beforeCapture,
};
