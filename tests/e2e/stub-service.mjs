// STAND-IN answers of the workspace service for the sample workspace, in the service's wire
// shapes: canned catalog records, generated sample rows and query streams. Not a database:
// filters and sorting are not interpreted, SQL text only in the few shapes of stub-sql.mjs.

import { column, customer, customerColumns } from "./stub-sample.mjs";
import { answerSql } from "./stub-sql.mjs";

const noSSH = {
  enabled: false,
  host: "",
  port: 0,
  username: "",
  auth: "",
  savedPassword: false,
  keyPath: "",
  savedPassphrase: false,
  fingerprint: "",
};

const sample = {
  ssh: noSSH,
  authDatabase: "",
  serverName: "",
  readOnly: false,
  color: "#008438",
  id: "sample",
  name: "Sample workspace",
  driver: "sqlite",
  host: "",
  port: 0,
  database: "sample.db",
  username: "",
  ssl: "disable",
  environment: "demo",
  savedPassword: false,
};

const catalog = {
  customers: { type: "table", columns: customerColumns, count: 12548, row: customer },
  active_customers: {
    type: "view",
    columns: customerColumns.map((c) => ({ ...c, primary: false, nullable: c.name === "country" || c.name === "id" })),
    count: 7530,
    row: (n) => customer(Math.floor((n - 1) / 3) * 5 + ((n - 1) % 3) + 1),
  },
  orders: {
    type: "table",
    columns: [
      column("id", "INTEGER", { primary: true }),
      column("customer_id", "INTEGER"),
      column("total", "NUMERIC"),
      column("status", "TEXT"),
      column("created_at", "TIMESTAMP"),
    ],
    count: 240,
    row: (n) => [n, n, (31 * n) / 10, "completed", "2026-08-24 12:30:00"],
  },
  products: {
    type: "table",
    columns: [
      column("id", "INTEGER", { primary: true }),
      column("name", "TEXT"),
      column("price", "NUMERIC"),
      column("stock", "INTEGER", { nullable: true }),
    ],
    count: 2,
    row: (n) => [[1, "Workspace Pro", 29, 500], [2, "Workspace Team", 79, 200]][n - 1],
  },
  events: {
    type: "table",
    columns: [
      column("id", "INTEGER", { primary: true }),
      column("customer_id", "INTEGER", { nullable: true }),
      column("event", "TEXT", { nullable: true }),
      column("created_at", "TIMESTAMP", { nullable: true }),
    ],
    count: 1,
    row: () => [1, 1, "signed_in", "2026-09-01 09:00:00"],
  },
};

class Failure extends Error {}
const fail = (message) => {
  throw new Failure(message);
};

const editModes = new Map();
const disconnected = new Set();
const streams = new Map();

function connection(id) {
  if (id !== sample.id) fail("connection not found");
}

/** Why a call on the connection cannot reach its session, or "" when it can. */
export function sessionRefusal(id) {
  return disconnected.has(id) ? "connection is disconnected; reconnect to continue" : "";
}

function session(id) {
  connection(id);
  if (disconnected.has(id)) fail("connection is disconnected; reconnect to continue");
}

function relation(schema, table) {
  if (schema !== "main") fail(`unknown database ${schema}`);
  const found = catalog[table];
  if (!found) fail(`no such table: ${table}`);
  return found;
}

function browse(request) {
  const found = relation(request.schema, request.table);
  const page = request.page ?? 0;
  const size = request.pageSize || 100;
  const rows = [];
  for (let n = page * size + 1; n <= Math.min(found.count, (page + 1) * size); n++) rows.push(found.row(n));
  return { columns: found.columns, rows, total: found.count, hasMore: (page + 1) * size < found.count, duration: 3, affected: 0 };
}

function runSql() {
  return {
    columns: [column("result", "TEXT", { nullable: true })],
    rows: [["ok"]],
    total: 1,
    hasMore: false,
    duration: 2,
    affected: 0,
  };
}

const emptyResult = (columns) => ({ columns, rows: [], total: -1, hasMore: false, duration: 0, affected: 0 });

function editable(id) {
  return editModes.get(id) ?? true;
}

function query(request) {
  session(request.id);
  if (request.execute) {
    if (!editable(request.id)) fail("connection is locked (No-Edit); unlock it before executing changes");
    return answerSql(request, browse)?.result ?? { columns: [], rows: [], total: -1, hasMore: false, duration: 1, affected: 0 };
  }
  const size = request.pageSize ?? 0;
  if (request.stream && (size < 1 || size > 1000 || (request.page ?? 0) < 0)) fail("invalid query page");
  const known = request.sql ? answerSql(request, browse) : undefined;
  const result = known?.endless ? emptyResult(known.endless) : request.sql ? (known?.result ?? runSql()) : browse(request);
  if (!request.stream) return result;
  const id = `query-${process.hrtime.bigint()}`;
  streams.set(id, { result, polls: 0, endless: Boolean(known?.endless), requestId: request.requestId, cancelled: false });
  return { queryStream: id };
}

/** The first poll sees the columns only; the second the finished page, and removes the stream. */
function pollStream(id) {
  const stream = streams.get(id);
  if (!stream) fail("query stream expired");
  stream.polls += 1;
  if (stream.endless) {
    if (!stream.cancelled) return { result: stream.result, done: false, version: 1 };
    streams.delete(id);
    return { result: stream.result, done: true, error: "context canceled", version: 2 };
  }
  if (stream.polls === 1) {
    return { result: { ...stream.result, rows: [], total: -1, hasMore: false, duration: 0 }, done: false, version: 1 };
  }
  streams.delete(id);
  return { result: stream.result, done: true, version: stream.result.rows.length + 2 };
}

const methods = {
  appInfo: () => ({ version: "0.1.3", build: "3" }),
  connections: () => [sample],
  editMode: (p) => {
    connection(p.id);
    if (typeof p.enabled === "boolean") editModes.set(p.id, p.enabled);
    return editable(p.id);
  },
  schemas: (p) => (session(p.id), ["main"]),
  tables: (p) => {
    session(p.id);
    if (p.schema !== "main") fail(`unknown database ${p.schema}`);
    return Object.entries(catalog)
      .map(([name, t]) => ({ name, type: t.type }))
      .sort((a, b) => (a.name < b.name ? -1 : 1));
  },
  columns: (p) => {
    session(p.id);
    return catalog[p.table] && p.schema === "main" ? catalog[p.table].columns : [];
  },
  query,
  queryStream: (p) => pollStream(p.requestId),
  cancel: (p) => {
    for (const stream of streams.values()) if (stream.requestId && stream.requestId === p.requestId) stream.cancelled = true;
    return undefined;
  },
  connectionStatus: (p) => (session(p.id), undefined),
  disconnect: (p) => {
    connection(p.id);
    disconnected.add(p.id);
    return undefined;
  },
  reconnect: (p) => {
    connection(p.id);
    disconnected.delete(p.id);
    return undefined;
  },
};

/** The traced call's response record: `result` (left out when there is none) or `error`. */
export function answerService(method, payloadText, traceId) {
  const handler = Object.hasOwn(methods, method) ? methods[method] : undefined;
  let payload = {};
  try {
    if (payloadText) payload = JSON.parse(payloadText);
  } catch (err) {
    return { error: err.message, traceId };
  }
  if (!handler) return { error: "unknown operation", traceId };
  try {
    const result = handler(payload ?? {});
    return result === undefined ? { traceId } : { result, traceId };
  } catch (err) {
    if (err instanceof Failure) return { error: err.message, traceId };
    return { error: "An unexpected application error occurred", exception: true, traceId };
  }
}
