// STAND-IN for the C++ test host ($TESSARY_BUILD/tests/e2e/tessary-test-host) until it exists.
// Same command line (--dist <dir> --port 0) and the same first stdout line (the page's URL).
// It serves the built page with the shell's signs injected, answers bound calls over HTTP with
// canned answers for the sample workspace (stub-service.mjs; browsing, column metadata, table
// information and change batches from stub-sample.mjs), and keeps a log of the bound calls
// (GET /__tessary/calls).
import { randomBytes } from "node:crypto";
import { readFile } from "node:fs/promises";
import { createServer } from "node:http";
import { extname, join, normalize, resolve, sep } from "node:path";
import { answerSampleCall } from "./stub-sample.mjs";
import { answerService, sessionRefusal } from "./stub-service.mjs";

function argument(name, fallback) {
  const at = process.argv.indexOf(name);
  return at >= 0 && at + 1 < process.argv.length ? process.argv[at + 1] : fallback;
}

const dist = resolve(argument("--dist", "../../frontend/dist"));
const port = Number(argument("--port", "0"));
const token = randomBytes(16).toString("hex");
const environment = { os: "linux", arch: "amd64", platform: "desktop" };
const types = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".png": "image/png",
  ".svg": "image/svg+xml",
  ".json": "application/json",
};
const eventClients = new Set();
/** Every bound call the page made, in order: {method, args}. */
const calls = [];
let clipboard = "";

function traceId() {
  return randomBytes(16).toString("hex");
}

function tracedCall(method, payload) {
  const sample = answerSampleCall(method, payload, sessionRefusal);
  return sample ? { ...sample, traceId: traceId() } : answerService(method, payload, traceId());
}

function answerCall(object, method, args) {
  if (object !== "App") return { status: 404, body: `unknown object ${object}` };
  calls.push({ method, args: args ?? [] });
  switch (method) {
    case "TracedCall":
      return { status: 200, json: tracedCall(String(args?.[0] ?? ""), String(args?.[1] ?? "")) };
    case "CopyText":
      clipboard = String(args?.[0] ?? "");
      return { status: 200, json: null };
    case "ReadClipboard":
      return { status: 200, json: clipboard };
    case "PromoteTrace":
    case "SetWorkspaceOpen":
    case "SetPendingCount":
    case "CloseWindow":
      return { status: 200, json: null };
    default:
      return { status: 500, body: `${method} is not available in this test host` };
  }
}

async function readBody(request) {
  const chunks = [];
  for await (const chunk of request) chunks.push(chunk);
  return Buffer.concat(chunks).toString("utf8");
}

function send(response, status, type, body) {
  response.writeHead(status, { "Content-Type": type, "Cache-Control": "no-store" });
  response.end(body);
}

async function serveFile(response, pathname) {
  const relative = normalize(decodeURIComponent(pathname)).replace(/^[/\\]+/, "") || "index.html";
  const file = resolve(join(dist, relative));
  if (file !== dist && !file.startsWith(dist + sep)) return send(response, 403, "text/plain", "forbidden");
  let data;
  try {
    data = await readFile(file);
  } catch {
    return send(response, 404, "text/plain", "not found");
  }
  if (relative === "index.html") {
    const signs = `<script>window.__tessary=${JSON.stringify({ env: environment, transport: "http", token })};</script>`;
    data = data.toString("utf8").replace("<head>", `<head>${signs}`);
  }
  send(response, 200, types[extname(file)] ?? "application/octet-stream", data);
}

const server = createServer(async (request, response) => {
  const url = new URL(request.url ?? "/", "http://127.0.0.1");
  try {
    if (url.pathname === "/__tessary/call" && request.method === "POST") {
      if (request.headers["x-tessary-client"] !== token) return send(response, 403, "text/plain", "unknown client");
      const { object, method, args } = JSON.parse(await readBody(request));
      const answer = answerCall(object, method, args);
      if ("json" in answer) return send(response, answer.status, "application/json", JSON.stringify(answer.json));
      return send(response, answer.status, "text/plain", answer.body);
    }
    if (url.pathname === "/__tessary/calls") {
      if (request.headers["x-tessary-client"] !== token) return send(response, 403, "text/plain", "unknown client");
      return send(response, 200, "application/json", JSON.stringify(calls));
    }
    if (url.pathname === "/__tessary/environment") return send(response, 200, "application/json", JSON.stringify(environment));
    if (url.pathname === "/__tessary/events") {
      if (url.searchParams.get("client") !== token) return send(response, 403, "text/plain", "unknown client");
      response.writeHead(200, { "Content-Type": "text/event-stream", "Cache-Control": "no-store" });
      response.write(": ready\n\n");
      eventClients.add(response);
      request.on("close", () => eventClients.delete(response));
      return;
    }
    if (request.method !== "GET") return send(response, 405, "text/plain", "method not allowed");
    await serveFile(response, url.pathname);
  } catch (err) {
    send(response, 500, "text/plain", String(err?.message ?? err));
  }
});

server.listen(port, "127.0.0.1", () => {
  const { port: bound } = server.address();
  process.stdout.write(`http://127.0.0.1:${bound}/\n`);
});

for (const signal of ["SIGINT", "SIGTERM"]) {
  process.on(signal, () => {
    for (const client of eventClients) client.end();
    server.close(() => process.exit(0));
  });
}
