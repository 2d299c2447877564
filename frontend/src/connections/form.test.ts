import { describe, expect, it } from "vitest";
import type { Connection, SSHOptions } from "../lib/connection";
import { cardLine, editForm, newConnection, searchConnections, withEngine, withSsh, type EngineSpec } from "./form";

const spec = (id: string, defaultPort: number, local = false): EngineSpec => ({ id, name: id, defaultPort, capabilities: { local } });

const engines: Record<string, EngineSpec> = {
  postgres: spec("postgres", 5432),
  mysql: spec("mysql", 3306),
  clickhouse: spec("clickhouse", 9000),
  mongodb: spec("mongodb", 27017),
  redis: spec("redis", 6379),
  sqlite: spec("sqlite", 0, true),
  duckdb: spec("duckdb", 0, true),
};

describe("engine choice", () => {
  it.each([
    ["postgres", 5432, "disable", "postgres", "postgres"],
    ["mysql", 3306, "require", "", "root"],
    ["clickhouse", 9000, "require", "default", "default"],
    ["mongodb", 27017, "disable", "admin", ""],
    ["redis", 6379, "disable", "0", ""],
    ["sqlite", 0, "disable", "", ""],
    ["duckdb", 0, "disable", "", ""],
  ])("%s gives port %i, TLS %s, database %j and user %j", (id, port, ssl, database, username) => {
    const form = withEngine(newConnection, engines[id]);
    expect(form).toMatchObject({ driver: id, port, ssl, database, username });
  });

  it("keeps name, host, colour and SSH part; a local engine drops the SSH part", () => {
    const ssh = { enabled: true, host: "bastion", port: 22, username: "me", auth: "agent", keyPath: "", fingerprint: "SHA256:x", savedPassword: false, savedPassphrase: false };
    const edited: Connection = { ...newConnection, id: "c1", name: "Analytics", host: "db.internal", color: "#005b96", ssh };
    const clickhouse = withEngine(edited, engines.clickhouse);
    expect(clickhouse).toMatchObject({ id: "c1", name: "Analytics", host: "db.internal", color: "#005b96", ssh, port: 9000, ssl: "require", database: "default", username: "default" });
    const sqlite = withEngine(edited, engines.sqlite);
    expect(sqlite.ssh).toBeUndefined();
    expect(sqlite.name).toBe("Analytics");
    expect(edited.ssh).toBe(ssh);
  });

  it("the port comes from the registry, not from a table of our own", () => {
    expect(withEngine(newConnection, spec("mysql", 3307)).port).toBe(3307);
  });
});

describe("SSH part", () => {
  it("writes the whole part from the defaults, and a new server drops the pinned key", () => {
    const on = withSsh(newConnection, { enabled: true });
    expect(on.ssh).toMatchObject({ enabled: true, host: "", port: 22, username: "", auth: "password", keyPath: "", fingerprint: "" });
    const pinned = withSsh(withSsh(on, { host: "bastion" }), { fingerprint: "SHA256:abc" });
    expect(pinned.ssh?.fingerprint).toBe("SHA256:abc");
    expect(withSsh(pinned, { username: "me" }).ssh?.fingerprint).toBe("SHA256:abc");
    expect(withSsh(pinned, { host: "bastion2" }).ssh?.fingerprint).toBe("");
  });

  it.each<[string, Partial<SSHOptions>, Partial<SSHOptions>]>([
    ["a part saved without a tunnel", { enabled: false, host: "", port: 0, auth: "" }, { port: 22, auth: "password" }],
    ["a tunnel left to the SSH configuration's port", { enabled: true, host: "bastion", port: 0, auth: "agent" }, { port: 0, auth: "agent" }],
    ["a switched-off tunnel that keeps its server", { enabled: false, host: "bastion", port: 2222, auth: "key" }, { port: 2222, auth: "key" }],
  ])("switching on %s", (_, saved, shown) => {
    const blank = { enabled: false, host: "", port: 0, username: "", auth: "", keyPath: "", fingerprint: "", savedPassword: false, savedPassphrase: false };
    const form = editForm({ ...newConnection, id: "c1", ssh: { ...blank, ...saved } });
    expect(withSsh(form, { enabled: true }).ssh).toMatchObject({ enabled: true, ...shown });
  });
});

describe("cards", () => {
  it.each<[string, Connection, string]>([
    ["the sample", { id: "sample", name: "Sample", driver: "sqlite", database: "sample.db" }, "SQLite · 12,548 sample customers"],
    ["a SQLite file", { id: "a", name: "A", driver: "sqlite", database: "/data/app.db" }, "SQLite · /data/app.db"],
    ["a DuckDB file", { id: "b", name: "B", driver: "duckdb", database: "x.duckdb" }, "DuckDB · x.duckdb"],
    ["a server", { id: "c", name: "C", driver: "postgres", host: "db", port: 5432, database: "app" }, "db:5432 / app"],
    [
      "a server over SSH",
      { id: "d", name: "D", driver: "mysql", host: "db", port: 3306, database: "", ssh: { ...withSsh(newConnection, { enabled: true }).ssh! } },
      "db:3306 /  · SSH",
    ],
  ])("%s", (_, connection, line) => {
    expect(cardLine(connection)).toBe(line);
  });

  it("search matches name, host or database in any letter case", () => {
    const list: Connection[] = [
      { id: "1", name: "Billing", driver: "postgres", host: "pg.internal", database: "ledger" },
      { id: "2", name: "Cache", driver: "redis", host: "REDIS.local", database: "0" },
      { id: "3", name: "Files", driver: "sqlite", database: "/srv/Archive.db" },
    ];
    const names = (search: string) => searchConnections(list, search).map((connection) => connection.name);
    expect(names("BILL")).toEqual(["Billing"]);
    expect(names("redis.LOCAL")).toEqual(["Cache"]);
    expect(names("archive")).toEqual(["Files"]);
    expect(names("nothing")).toEqual([]);
    expect(names("")).toEqual(["Billing", "Cache", "Files"]);
  });

  it("editing starts with an empty password on a copy", () => {
    const saved: Connection = { id: "1", name: "Billing", driver: "postgres", savedPassword: true, password: "secret", ssh: withSsh(newConnection, { host: "b" }).ssh };
    const form = editForm(saved);
    expect(form.password).toBe("");
    form.ssh!.host = "changed";
    expect(saved.ssh!.host).toBe("b");
  });
});
