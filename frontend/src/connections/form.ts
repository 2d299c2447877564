// The connection form: the new-connection template, the rewrite on an engine choice, the SSH part's
// defaults, the status colours and the texts of the list.
import { sampleId, type Connection, type SSHOptions } from "../lib/connection";
import { engineLabel } from "../lib/helpers";

/** One engine as "drivers" lists it. */
export interface EngineSpec {
  id: string;
  name: string;
  defaultPort: number;
  capabilities: { local?: boolean; sql?: boolean; [flag: string]: boolean | undefined };
}

export const newConnection: Connection = {
  id: "",
  name: "",
  driver: "postgres",
  host: "localhost",
  port: 5432,
  database: "postgres",
  username: "postgres",
  ssl: "disable",
  environment: "local",
  savedPassword: false,
  password: "",
  color: "#008438",
};

/** The database and user name each engine starts with; empty where none is given. */
const engineDefaults: Record<string, { database: string; username: string }> = {
  postgres: { database: "postgres", username: "postgres" },
  mysql: { database: "", username: "root" },
  clickhouse: { database: "default", username: "default" },
  mongodb: { database: "admin", username: "" },
  redis: { database: "0", username: "" },
};

/** Engines that speak TLS only when asked to; every other network engine asks for it. */
const plainByDefault = new Set(["postgres", "redis", "mongodb"]);

export function isLocalEngine(spec: EngineSpec | undefined): boolean {
  return spec?.capabilities?.local === true;
}

/** The form after choosing an engine: its other fields are kept. */
export function withEngine(form: Connection, spec: EngineSpec): Connection {
  const local = isLocalEngine(spec);
  const defaults = engineDefaults[spec.id] ?? { database: "", username: "" };
  const next: Connection = {
    ...form,
    driver: spec.id,
    port: spec.defaultPort,
    ssl: local || plainByDefault.has(spec.id) ? "disable" : "require",
    database: defaults.database,
    username: defaults.username,
  };
  if (local) delete next.ssh;
  return next;
}

export const sshDefaults: SSHOptions = {
  enabled: false,
  host: "",
  port: 22,
  username: "",
  auth: "password",
  keyPath: "",
  fingerprint: "",
  savedPassword: false,
  savedPassphrase: false,
};

/**
 * A saved SSH part over the defaults. The service answers a connection saved without a tunnel with
 * a blank part (no authentication, port 0): those blanks are no choice of the user's and take the
 * new connection's defaults, so that switching the tunnel on offers password authentication on 22.
 */
function savedSsh(ssh: SSHOptions | undefined): SSHOptions {
  if (!ssh) return sshDefaults;
  const unused = !ssh.enabled && !ssh.host;
  return {
    ...sshDefaults,
    ...ssh,
    auth: ssh.auth || sshDefaults.auth,
    port: unused && !ssh.port ? sshDefaults.port : ssh.port,
  };
}

/** The SSH part as the controls show it: the form's own or the defaults. */
export function sshOf(form: Connection): SSHOptions {
  return savedSsh(form.ssh);
}

/** The form with a change to its SSH part, which is written whole. */
export function withSsh(form: Connection, change: Partial<SSHOptions>): Connection {
  const ssh = { ...savedSsh(form.ssh), ...change };
  // A new server is a new host key: a pinned one no longer applies.
  if (change.host !== undefined && change.host !== form.ssh?.host) ssh.fingerprint = "";
  return { ...form, ssh };
}

export const statusColors = [
  { name: "Green", value: "#008438" },
  { name: "Gray", value: "#686b6e" },
  { name: "Blue", value: "#005b96" },
  { name: "Amber", value: "#a47c40" },
  { name: "Red", value: "#860000" },
] as const;

export function formColor(form: Connection): string {
  return form.color || statusColors[0].value;
}

/** The second line of a connection's card. */
export function cardLine(connection: Connection): string {
  if (connection.id === sampleId) return "SQLite · 12,548 sample customers";
  if (connection.driver === "sqlite" || connection.driver === "duckdb") {
    return `${engineLabel(connection.driver)} · ${connection.database ?? ""}`;
  }
  const line = `${connection.host ?? ""}:${connection.port ?? ""} / ${connection.database ?? ""}`;
  return connection.ssh?.enabled ? `${line} · SSH` : line;
}

/** The cards a search text keeps: name, host and database, in any letter case. */
export function searchConnections(connections: Connection[], search: string): Connection[] {
  const wanted = search.toLowerCase();
  if (!wanted) return connections;
  return connections.filter((connection) =>
    [connection.name, connection.host ?? "", connection.database ?? ""].join(" ").toLowerCase().includes(wanted),
  );
}

/** Above this many connections the list offers a search field. */
export const searchAbove = 5;

/** The connections that can go into an archive: every one but the sample. */
export function exportable(connections: Connection[]): Connection[] {
  return connections.filter((connection) => connection.id !== sampleId);
}

/** The form for editing a saved connection: the password field starts empty. */
export function editForm(connection: Connection): Connection {
  return { ...structuredClone(connection), password: "" };
}
