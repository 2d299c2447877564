import { describe, expect, it } from "vitest";
import type { Column } from "../lib/records";
import { engineCommand, immediateAction, importSql, newObjectSql, tableMenu, targetOf, type MenuGroup } from "./tableTools";

/** The menu as flat action ids, submenu items included. */
function ids(groups: MenuGroup[]): string[] {
  return groups.flat().flatMap((entry) => ("items" in entry ? entry.items.map((item) => item.id) : [entry.id]));
}

const table = { name: "orders", type: "BASE TABLE" };
const view = { name: "totals", type: "VIEW" };

describe("tableMenu", () => {
  it("lists every item of a SQL table in order, with separators between the groups", () => {
    const groups = tableMenu("postgres", table, false, true);
    expect(groups.map((group) => group.map((entry) => ("items" in entry ? entry.label : entry.id)))).toEqual([
      ["open", "structure"],
      ["overview", "diagram"],
      ["copy"],
      ["pin"],
      ["Export", "Import", "New", "Copy Script As"],
      ["clone", "truncate", "drop"],
    ]);
    expect(ids(groups)).toContain("importJSON");
    expect(tableMenu("postgres", table, true, true)[3][0]).toMatchObject({ label: "Unpin from top" });
  });

  it.each([
    // engine, object, desktop pointer, present, absent
    ["sqlite", view, true, ["dropScript", "selectScript", "exportTables", "newView", "diagram"], ["truncate", "truncateScript", "clone", "importCSV"]],
    ["mongodb", table, true, ["truncate", "drop", "exportColumns", "creation"], ["diagram", "clone", "importCSV", "newTable"]],
    ["redis", table, true, ["truncate", "drop", "selectScript"], ["diagram", "clone", "importSQL", "newView"]],
    ["mysql", table, false, ["clone", "newTable", "creation"], ["exportTables", "importCSV"]],
  ] as const)("%s %j (desktop pointer %s)", (engine, object, pointer, present, absent) => {
    const list = ids(tableMenu(engine, object, false, pointer));
    for (const id of present) expect(list).toContain(id);
    for (const id of absent) expect(list).not.toContain(id);
  });
});

describe("engineCommand", () => {
  it("writes MongoDB and Redis commands, executing only drop and truncate", () => {
    expect(engineCommand("dropScript", "redis", "k")).toEqual({ text: "SCAN 0 COUNT 100", execute: false });
    expect(engineCommand("drop", "redis", "k")).toEqual({ text: "FLUSHDB", execute: true });
    expect(engineCommand("truncate", "mongodb", "users")).toEqual({
      text: '{\n  "delete": "users",\n  "deletes": [\n    {\n      "q": {},\n      "limit": 0\n    }\n  ]\n}',
      execute: true,
    });
    expect(engineCommand("selectScript", "mongodb", "users")?.text).toBe('{\n  "find": "users",\n  "filter": {}\n}');
    expect(engineCommand("drop", "postgres", "t")).toBeUndefined();
    expect(engineCommand("overview", "redis", "t")).toBeUndefined();
  });
});

describe("immediateAction", () => {
  it.each([
    ["truncate", "sqlite", false, { kind: "query", sql: 'DELETE FROM "main"."orders";' }],
    ["truncate", "postgres", false, { kind: "query", sql: 'TRUNCATE TABLE "main"."orders";' }],
    ["drop", "postgres", true, { kind: "query", sql: 'DROP VIEW "main"."orders";' }],
    ["dropScript", "clickhouse", true, { kind: "copy", text: 'DROP TABLE "main"."orders";' }],
    ["dropScript", "sqlite", false, { kind: "copy", text: 'DROP TABLE "main"."orders";' }],
    ["selectScript", "sqlite", false, { kind: "copy", text: 'SELECT * FROM "main"."orders" LIMIT 100;' }],
    ["overview", "sqlite", false, undefined],
  ] as const)("%s on %s", (action, engine, isView, expected) => {
    expect(immediateAction(action, engine, targetOf(engine, "main", "orders"), isView)).toEqual(expected);
  });

  it("quotes MySQL names with backticks", () => {
    expect(targetOf("mysql", "shop", "odd`name")).toBe("`shop`.`odd``name`");
  });
});

const pgColumns: Column[] = [
  { name: "id", type: "bigint", nullable: false, primary: true, autoIncrement: true, default: null },
  { name: "n", type: "integer", nullable: false, primary: false, default: "nextval('items_n_seq'::regclass)" },
  { name: "price", type: "numeric", nullable: true, primary: false, default: null },
  { name: "doubled", type: "numeric", nullable: true, primary: false, default: null, generated: true },
];

describe("newObjectSql", () => {
  it("clones a PostgreSQL table with its own sequences and without generated columns", () => {
    expect(newObjectSql("clone", "postgres", "public", "items", " items_copy ", pgColumns).split("\n")).toEqual([
      'CREATE TABLE "public"."items_copy" (LIKE "public"."items" INCLUDING ALL);',
      'CREATE SEQUENCE "public"."items_copy_n_seq" AS integer OWNED BY "public"."items_copy"."n";',
      `ALTER TABLE "public"."items_copy" ALTER COLUMN "n" SET DEFAULT nextval('"public"."items_copy_n_seq"'::regclass);`,
      'INSERT INTO "public"."items_copy" ("id", "n", "price") OVERRIDING SYSTEM VALUE SELECT "id", "n", "price" FROM "public"."items";',
      `SELECT setval(pg_get_serial_sequence('"public"."items_copy"', 'id'), COALESCE(MAX("id"), 0) + 1, false) FROM "public"."items_copy";`,
      `SELECT setval(pg_get_serial_sequence('"public"."items_copy"', 'n'), COALESCE(MAX("n"), 0) + 1, false) FROM "public"."items_copy";`,
    ]);
  });

  it.each([
    ["clone", "mysql", "CREATE TABLE `s`.`t2` LIKE `s`.`t`;\nINSERT INTO `s`.`t2` (`id`, `n`, `price`) SELECT `id`, `n`, `price` FROM `s`.`t`;"],
    ["clone", "sqlite", 'CREATE TABLE "s"."t2" AS SELECT * FROM "s"."t";'],
    ["clone", "clickhouse", 'CREATE TABLE "s"."t2" AS "s"."t";\nINSERT INTO "s"."t2" SELECT * FROM "s"."t";'],
    ["newTable", "postgres", 'CREATE TABLE "s"."t2" (\n  id BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY\n);'],
    ["newTable", "mysql", "CREATE TABLE `s`.`t2` (\n  id BIGINT AUTO_INCREMENT PRIMARY KEY\n);"],
    ["newTable", "duckdb", 'CREATE TABLE "s"."t2" (\n  id INTEGER PRIMARY KEY\n);'],
    ["newTable", "clickhouse", 'CREATE TABLE "s"."t2" (\n  id UInt64\n) ENGINE = MergeTree() ORDER BY id;'],
    ["newView", "sqlite", 'CREATE VIEW "s"."t2" AS\nSELECT * FROM "s"."t";'],
  ])("%s on %s", (action, engine, sql) => {
    expect(newObjectSql(action, engine, "s", "t", "t2", pgColumns)).toBe(sql);
  });
});

const columns: Column[] = ["id", "name", "note"].map((name) => ({ name, type: "text", nullable: true, primary: false }));

describe("importSql", () => {
  it("writes one INSERT per CSV row with every field a text", () => {
    expect(importSql("importCSV", "id,name\n1,O'Neil\n2,\n", "postgres", '"public"."t"', columns)).toBe(
      `INSERT INTO "public"."t" ("id", "name") VALUES ('1', 'O''Neil');\nINSERT INTO "public"."t" ("id", "name") VALUES ('2', '');`,
    );
  });

  it("keeps JSON numbers exactly as written", () => {
    const sql = importSql("importJSON", '[{"id": 9007199254740993, "name": 0.10000000000000000555, "note": true}]', "sqlite", "t", columns);
    expect(sql).toBe("INSERT INTO t (\"id\", \"name\", \"note\") VALUES (9007199254740993, 0.10000000000000000555, TRUE);");
  });

  it("doubles backslashes in ClickHouse and MySQL literals", () => {
    expect(importSql("importCSV", "name\nend\\\n", "clickhouse", "t", columns)).toBe(`INSERT INTO t ("name") VALUES ('end\\\\');`);
    expect(importSql("importCSV", "name\nend\\\n", "mysql", "t", columns)).toBe("INSERT INTO t (`name`) VALUES ('end\\\\');");
  });

  it("opens a SQL dump as it is", () => {
    expect(importSql("importSQL", "DELETE FROM t;\n", "sqlite", "t", [])).toBe("DELETE FROM t;\n");
  });

  it.each([
    ["importJSON", '{"id": 1}', "Expected a JSON array of row objects"],
    ["importJSON", "[null]", "Expected a JSON array of row objects"],
    ["importJSON", "[[1]]", "Expected a JSON array of row objects"],
    ["importJSON", "[]", "The file contains no rows"],
    ["importJSON", "[{}]", "File contains unknown columns or an empty row"],
    ["importJSON", '[{"id": 1, "missing": 2}]', "File contains unknown columns or an empty row"],
    ["importCSV", "", "CSV requires a header row"],
    ["importCSV", "\n1\n", "CSV requires a header row"],
    ["importCSV", "id,id\n1,2\n", "CSV headers must be unique"],
    ["importCSV", "id,name\n1\n", "CSV row does not match header columns"],
    ["importCSV", "id\n", "The file contains no rows"],
    ["importCSV", 'id\n"1\n', "Unterminated CSV quote"],
  ] as const)("%s %j fails with %s", (kind, text, message) => {
    expect(() => importSql(kind, text, "sqlite", "t", columns)).toThrow(message);
  });
});
