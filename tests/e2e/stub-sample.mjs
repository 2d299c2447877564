// STAND-IN answers of the workspace service over the sample database, for the stand-in host
// until the real test host exists: browse streams, cancellation, column metadata, table
// information and change batches, in the service's wire shapes. The rows are generated from
// the sample's formulas, so paging, counts and filters give the real host's numbers.

const names = [
  "Avery Lindqvist", "Jordan Okafor", "Mira Castellano", "Theo Vandermeer",
  "Priya Raman", "Lukas Brenner", "Sofia Marchetti", "Noah Achterberg",
  "Hana Watanabe", "Elias Moreau", "Zara Whitfield", "Mateo Alvarado",
  "Ingrid Solberg", "Kwame Mensah", "Lena Hoffmann", "Oscar Delacroix",
];
const statuses = ["active", "active", "active", "inactive", "trial"];
const plans = ["Pro", "Team", "Starter"];
const countries = ["United States", "United Kingdom", "Germany", "Canada", "Australia", "Netherlands"];

export function column(name, type, { nullable = false, primary = false, dflt = null } = {}) {
  return { name, type, nullable, primary, default: dflt };
}

export function customer(n) {
  const day = String(((n - 1) % 28) + 1).padStart(2, "0");
  return [
    n,
    names[(n - 1) % 16],
    `customer${n}@example.com`,
    statuses[(n - 1) % 5],
    plans[(n - 1) % 3],
    countries[(n - 1) % 6],
    `2026-08-${day} 10:24:00`,
    ((137 * n) % 25000) / 100,
  ];
}

export const customerColumns = [
  column("id", "INTEGER", { primary: true }),
  column("name", "TEXT"),
  column("email", "TEXT"),
  column("status", "TEXT", { dflt: "'active'" }),
  column("plan", "TEXT"),
  column("country", "TEXT", { nullable: true }),
  column("created_at", "TIMESTAMP"),
  column("revenue", "NUMERIC", { dflt: "0" }),
];

const tables = {
  customers: {
    columns: customerColumns,
    rows: Array.from({ length: 12548 }, (_, i) => customer(i + 1)),
    creation:
      "CREATE TABLE customers (id INTEGER PRIMARY KEY, name TEXT NOT NULL, email TEXT NOT NULL UNIQUE, status TEXT NOT NULL DEFAULT 'active', plan TEXT NOT NULL, country TEXT, created_at TIMESTAMP NOT NULL, revenue NUMERIC NOT NULL DEFAULT 0);",
    references: [],
  },
  orders: {
    columns: [
      column("id", "INTEGER", { primary: true }),
      column("customer_id", "INTEGER"),
      column("total", "NUMERIC"),
      column("status", "TEXT"),
      column("created_at", "TIMESTAMP"),
    ],
    rows: Array.from({ length: 240 }, (_, i) => [i + 1, i + 1, (31 * (i + 1)) / 10, "completed", "2026-08-24 12:30:00"]),
    creation:
      "CREATE TABLE orders (id INTEGER PRIMARY KEY, customer_id INTEGER NOT NULL REFERENCES customers(id), total NUMERIC NOT NULL, status TEXT NOT NULL, created_at TIMESTAMP NOT NULL);",
    references: [{ column: "customer_id", table: "customers", schema: "main", target: "id" }],
  },
  products: {
    columns: [
      column("id", "INTEGER", { primary: true }),
      column("name", "TEXT"),
      column("price", "NUMERIC"),
      column("stock", "INTEGER", { nullable: true }),
    ],
    rows: [
      [1, "Workspace Pro", 29, 500],
      [2, "Workspace Team", 79, 200],
    ],
    creation: "CREATE TABLE products (id INTEGER PRIMARY KEY, name TEXT NOT NULL, price NUMERIC NOT NULL, stock INTEGER);",
    references: [],
  },
  events: {
    columns: [
      column("id", "INTEGER", { primary: true }),
      column("customer_id", "INTEGER", { nullable: true }),
      column("event", "TEXT", { nullable: true }),
      column("created_at", "TIMESTAMP", { nullable: true }),
    ],
    rows: [[1, 1, "signed_in", "2026-09-01 09:00:00"]],
    creation:
      "CREATE TABLE events (id INTEGER PRIMARY KEY, customer_id INTEGER REFERENCES customers(id), event TEXT, created_at TIMESTAMP);",
    references: [{ column: "customer_id", table: "customers", schema: "main", target: "id" }],
  },
};

// The view reads the customers table each time.
const views = {
  active_customers: {
    base: "customers",
    where: (row) => row[3] === "active",
    creation: "CREATE VIEW active_customers AS SELECT * FROM customers WHERE status='active';",
  },
};

function relation(schema, name) {
  if (schema !== "main") return undefined;
  if (Object.hasOwn(tables, name)) return tables[name];
  if (Object.hasOwn(views, name)) {
    const view = views[name];
    const base = tables[view.base];
    return {
      columns: base.columns.map((c) => ({ ...c, nullable: true, primary: false, default: null })),
      rows: base.rows.filter(view.where),
      creation: view.creation,
      references: [],
      view: true,
    };
  }
  return undefined;
}

class ServiceError extends Error {}
const fail = (message) => {
  throw new ServiceError(message);
};

// SQLite's ordering and comparison: NULL < numbers < text; text compares by bytes.
function rank(v) {
  return v === null || v === undefined ? 0 : typeof v === "number" ? 1 : 2;
}
function compare(a, b) {
  const ra = rank(a);
  const rb = rank(b);
  if (ra !== rb) return ra - rb;
  if (ra === 0) return 0;
  if (ra === 1) return a - b;
  return a < b ? -1 : a > b ? 1 : 0;
}

function numericAffinity(type) {
  const t = type.toUpperCase();
  return t.includes("INT") || t.includes("NUM") || t.includes("REAL") || t.includes("DEC") || t.includes("FLOA") || t.includes("DOUB");
}

function likePattern(text) {
  let source = "";
  for (let i = 0; i < text.length; i++) {
    const ch = text[i];
    if (ch === "!" && i + 1 < text.length) source += text[++i].replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
    else if (ch === "%") source += "[\\s\\S]*";
    else if (ch === "_") source += "[\\s\\S]";
    else source += ch.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
  }
  return new RegExp(`^${source}$`, "i");
}

const escapeLike = (v) => v.replaceAll("!", "!!").replaceAll("%", "!%").replaceAll("_", "!_");

function filterTest(filter, columns) {
  const at = columns.findIndex((c) => c.name === filter.column);
  if (at < 0) fail("unknown filter column");
  const type = columns[at].type;
  const raw = String(filter.value ?? "");
  const operand = numericAffinity(type) && raw.trim() !== "" && Number.isFinite(Number(raw)) ? Number(raw) : raw;
  const cmp = (row) => {
    const v = row[at];
    if (v === null) return undefined;
    return compare(v, operand);
  };
  switch (filter.operator) {
    case "=": return (row) => cmp(row) === 0;
    case "!=": return (row) => cmp(row) !== undefined && cmp(row) !== 0;
    case "<": return (row) => cmp(row) < 0;
    case ">": return (row) => cmp(row) > 0;
    case "<=": return (row) => cmp(row) <= 0;
    case ">=": return (row) => cmp(row) >= 0;
    case "is null": return (row) => row[at] === null;
    case "is not null": return (row) => row[at] !== null;
    case "contains": {
      const re = likePattern(`%${escapeLike(raw)}%`);
      return (row) => row[at] !== null && re.test(String(row[at]));
    }
    case "starts with": {
      const re = likePattern(`${escapeLike(raw)}%`);
      return (row) => row[at] !== null && re.test(String(row[at]));
    }
    default:
      return fail("unsupported filter operator");
  }
}

function browse(request) {
  const page = request.page ?? 0;
  const pageSize = request.pageSize ?? 0;
  if (page < 0 || page > 1000000) fail("invalid page");
  if (pageSize < 1 || pageSize > 1000) fail("page size must be 1–1000");
  if (!request.table) fail("select a table or enter SQL");
  const rel = relation(request.schema ?? "", request.table);
  if (!rel) fail("table has no columns");
  const tests = (request.filters ?? []).map((f) => filterTest(f, rel.columns));
  let rows = rel.rows.filter((row) => tests.every((t) => t(row)));
  const order = [];
  if (request.sort) {
    const at = rel.columns.findIndex((c) => c.name === request.sort);
    if (at < 0) fail("unknown sort column");
    order.push([at, request.desc ? -1 : 1]);
  }
  rel.columns.forEach((c, i) => c.primary && c.name !== request.sort && order.push([i, 1]));
  if (order.length) {
    rows = [...rows].sort((a, b) => {
      for (const [at, dir] of order) {
        const d = compare(a[at], b[at]);
        if (d) return d * dir;
      }
      return 0;
    });
  }
  const start = page * pageSize;
  const slice = rows.slice(start, start + pageSize + 1);
  return {
    columns: rel.columns.map((c) => ({ name: c.name, type: c.type, nullable: false, primary: false, default: null })),
    rows: slice.slice(0, pageSize).map((r) => [...r]),
    total: rows.length,
    hasMore: slice.length > pageSize,
  };
}

// Query streams: the page's rows arrive over about 150 ms, so rapid paging overlaps streams.
const streamMs = 150;
const streams = new Map();
const running = new Map();

function startStream(request) {
  if (request.execute) fail("only result queries can be streamed");
  if (!(request.pageSize >= 1 && request.pageSize <= 1000) || !(request.page >= 0)) fail("invalid query page");
  const id = `query-${process.hrtime.bigint()}`;
  const stream = { started: Date.now(), request, done: false, version: 0, error: "" };
  try {
    stream.final = browse(request);
  } catch (err) {
    if (!(err instanceof ServiceError)) throw err;
    stream.failure = err.message;
  }
  streams.set(id, stream);
  if (request.requestId) running.set(request.requestId, stream);
  return { queryStream: id };
}

function finish(stream, error) {
  stream.done = true;
  stream.error = error;
  // One step for the columns and one per row, then one for the end.
  stream.version = error ? stream.version + 1 : 2 + (stream.final?.rows.length ?? 0);
  stream.ended = Date.now();
  if (stream.request.requestId) running.delete(stream.request.requestId);
}

function pollStream(id) {
  const stream = streams.get(id);
  if (!stream) fail("query stream expired");
  const elapsed = Date.now() - stream.started;
  const result = { columns: [], rows: [], total: -1, hasMore: false, duration: 0, affected: 0 };
  if (!stream.done) {
    if (stream.failure && elapsed >= 20) {
      finish(stream, stream.failure);
    } else if (!stream.failure && elapsed >= streamMs) {
      finish(stream, "");
    }
  }
  const final = stream.final;
  if (final && elapsed >= 20) {
    result.columns = final.columns;
    const shown = stream.done && !stream.error
      ? final.rows.length
      : Math.min(final.rows.length, Math.floor(((elapsed - 20) / (streamMs - 20)) * final.rows.length));
    result.rows = final.rows.slice(0, shown);
    if (!stream.done) stream.version = 1 + shown;
  }
  if (stream.done && !stream.error && final) {
    Object.assign(result, final, { duration: stream.ended - stream.started, affected: 0 });
  }
  const record = { result, done: stream.done };
  if (stream.error) record.error = stream.error;
  record.version = stream.version;
  if (stream.done) streams.delete(id);
  return record;
}

// Change batches, written and applied as the SQLite session does it.
const quote = (name) => `"${String(name).replaceAll('"', '""')}"`;
function literal(v) {
  if (v === null || v === undefined) return "NULL";
  if (typeof v === "number") return String(v);
  if (typeof v === "boolean") return v ? "1" : "0";
  if (typeof v === "object") return `'${JSON.stringify(v).replaceAll("'", "''")}'`;
  return `'${String(v).replaceAll("'", "''")}'`;
}
function timeType(type) {
  const t = type.toLowerCase();
  return t.includes("time") || t.includes("date");
}
function written(column, v) {
  if (v && typeof v === "object" && timeType(column.type)) {
    const kind = v.$tessaryValue;
    if (Object.keys(v).length !== 1 || (kind !== "now" && kind !== "default")) fail("invalid date expression");
    if (kind === "default") return { sql: column.default ?? "NULL" };
    const t = column.type.toLowerCase();
    return { sql: t === "date" ? "CURRENT_DATE" : t.startsWith("time") && !t.startsWith("timestamp") ? "CURRENT_TIME" : "CURRENT_TIMESTAMP" };
  }
  return { sql: literal(v), bound: v };
}

function statementOf(change, rel) {
  const table = `${quote(change.schema)}.${quote(change.table)}`;
  const byName = new Map(rel.columns.map((c) => [c.name, c]));
  const values = change.values ?? {};
  const original = change.original ?? {};
  for (const name of Object.keys(values)) if (!byName.has(name)) fail(`unknown column ${JSON.stringify(name)}`);
  for (const name of Object.keys(original)) if (!byName.has(name)) fail(`unknown original column ${JSON.stringify(name)}`);
  const names = Object.keys(values).sort();
  let sql;
  if (change.kind === "insert") {
    sql = names.length
      ? `INSERT INTO ${table} (${names.map(quote).join(", ")}) VALUES (${names.map((n) => written(byName.get(n), values[n]).sql).join(", ")})`
      : `INSERT INTO ${table} DEFAULT VALUES`;
  } else if (change.kind === "update" || change.kind === "delete") {
    if (Object.keys(original).length !== rel.columns.length) fail("complete original row is required to detect conflicts");
    const primary = rel.columns.filter((c) => c.primary);
    const where = (change.kind === "delete" && primary.length ? primary : rel.columns).map((c) => {
      const v = original[c.name];
      if (v === null) return `${quote(c.name)} IS NULL`;
      return timeType(c.type) ? `julianday(${quote(c.name)}) = julianday(${literal(v)})` : `${quote(c.name)} = ${literal(v)}`;
    });
    if (change.kind === "update") {
      if (!names.length) fail("update has no changed fields");
      sql = `UPDATE ${table} SET ${names.map((n) => `${quote(n)} = ${written(byName.get(n), values[n]).sql}`).join(", ")}`;
    } else {
      sql = `DELETE FROM ${table}`;
    }
    sql += ` WHERE ${where.join(" AND ")}`;
  } else {
    fail("structure changes are not available in this stand-in host");
  }
  return { preview: `${sql};`, key: change.key, sql, args: [] };
}

function prepare(batch) {
  const changes = batch.changes ?? [];
  if (changes.length < 1 || changes.length > 1000) fail("a batch must contain 1–1000 changes");
  const seen = new Set();
  return changes.map((change) => {
    if (!change.key || seen.has(change.key)) fail("each change must have a unique key");
    seen.add(change.key);
    if (!change.schema || !change.table) fail("schema and table are required");
    const rel = relation(change.schema, change.table);
    if (!rel || rel.view) fail("table not found");
    try {
      return statementOf(change, rel);
    } catch (err) {
      if (err instanceof ServiceError) fail(`${change.table}: ${err.message}`);
      throw err;
    }
  });
}

function matches(row, rel, original, columns) {
  return columns.every((c) => {
    const at = rel.columns.indexOf(c);
    const v = original[c.name];
    return v === null ? row[at] === null : compare(row[at], typeof row[at] === "number" ? Number(v) : v) === 0;
  });
}

function apply(batch) {
  const statements = prepare(batch);
  const copies = new Map();
  const rowsOf = (name) => {
    if (!copies.has(name)) copies.set(name, tables[name].rows.map((r) => [...r]));
    return copies.get(name);
  };
  for (const change of batch.changes) {
    const rel = tables[change.table];
    const rows = rowsOf(change.table);
    if (change.kind === "insert") {
      const row = rel.columns.map((c) => {
        if (Object.hasOwn(change.values, c.name)) return change.values[c.name];
        if (c.primary) return Math.max(0, ...rows.map((r) => r[0])) + 1;
        return c.default === null ? null : c.default.replace(/^'(.*)'$/, "$1");
      });
      rows.push(row);
      continue;
    }
    const primary = rel.columns.filter((c) => c.primary);
    const keyColumns = change.kind === "delete" && primary.length ? primary : rel.columns;
    const hits = rows.filter((row) => matches(row, rel, change.original, keyColumns));
    if (hits.length !== 1) {
      fail(`${change.table}: expected one row, matched ${hits.length}; the row changed or is not unique. No changes were committed`);
    }
    if (change.kind === "delete") rows.splice(rows.indexOf(hits[0]), 1);
    else for (const [name, v] of Object.entries(change.values)) hits[0][rel.columns.findIndex((c) => c.name === name)] = v;
  }
  for (const [name, rows] of copies) tables[name].rows = rows;
  return statements.length;
}

// The sample tables have no index of their own: each lists its rowid primary key.
function indexCatalog(rel) {
  if (!rel) fail("table not found");
  if (rel.view) return { indexes: [], canCreate: false, note: "Indexes on views must be managed in the SQL editor where supported." };
  const indexes = rel.columns
    .filter((c) => c.primary)
    .map((c) => ({
      name: "PRIMARY KEY",
      columns: [c.name],
      unique: true,
      primary: true,
      type: "Rowid",
      definition: "",
      protectedReason: "Owned by the primary key",
      note: "",
    }));
  return { indexes, canCreate: true, note: "" };
}

function decode(payloadText) {
  if (!payloadText) return {};
  try {
    return JSON.parse(payloadText);
  } catch (err) {
    return fail(err.message);
  }
}

const handlers = {
  query: (p) => (p.stream ? startStream(p) : { ...browse(p), duration: 0, affected: 0 }),
  queryStream: (p) => pollStream(p.requestId),
  cancel: (p) => {
    const stream = running.get(p.requestId);
    if (stream && !stream.done) finish(stream, "context canceled");
    return undefined;
  },
  columns: (p) => (relation(p.schema, p.table)?.columns ?? []).map((c) => ({ ...c })),
  tableInfo: (p) => {
    const rel = relation(p.schema, p.table);
    if (!rel) fail("table not found");
    return { columns: rel.columns, creation: rel.creation, references: rel.references };
  },
  previewChanges: (p) => prepare(p),
  applyChanges: (p) => apply(p),
  indexes: (p) => indexCatalog(relation(p.schema, p.table)),
};

/** The traced answer of a handled method, or undefined when this module does not know it. */
export function answerSampleCall(method, payloadText, sessionRefusal = () => "") {
  if (!Object.hasOwn(handlers, method)) return undefined;
  try {
    const payload = decode(payloadText);
    // SQL text, executed statements, other connections and other streams are the other stand-in's.
    if (method === "query" && (payload.execute || String(payload.sql ?? "").trim())) return undefined;
    if (payload.id !== undefined && payload.id !== "sample") return undefined;
    const refused = payload.id === undefined ? "" : sessionRefusal(payload.id);
    if (refused) return { error: refused };
    if (method === "queryStream" && !streams.has(payload.requestId)) return undefined;
    if (method === "cancel" && !running.has(payload.requestId)) return undefined;
    const result = handlers[method](payload);
    return result === undefined ? {} : { result };
  } catch (err) {
    if (err instanceof ServiceError) return { error: err.message };
    throw err;
  }
}
