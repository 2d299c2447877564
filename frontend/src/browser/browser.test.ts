import { describe, expect, it } from "vitest";
import type { Column, QueryResult } from "../lib/records";
import { copyRowsAs } from "./copyRows";
import { deleteRows, displayRows, editCell, newRow, rowKey, stageStructure, type TableScope } from "./edits";
import { selectRow, selectedIndexes } from "./selection";
import { StagedChangeStore, undoDepth, type StagedChange } from "./stagedChanges";

const col = (name: string, type = "TEXT", extra: Partial<Column> = {}): Column => ({
  name,
  type,
  nullable: true,
  primary: false,
  ...extra,
});

const columns = [col("id", "INTEGER", { primary: true, nullable: false }), col("name"), col("note"), col("flag")];
const scope: TableScope = { connectionId: "c1", schema: "main", table: "t", engine: "sqlite", metadata: columns };
const result = (rows: unknown[][]): QueryResult => ({
  columns: columns.map((c) => ({ ...c, primary: false })),
  rows,
  total: rows.length,
  hasMore: false,
  duration: 1,
  affected: 0,
});

function edit(list: StagedChange[], rows: unknown[][], index: number, column: string, value: unknown) {
  return editCell(list, scope, columns, displayRows(list, scope, result(rows))[index], column, value);
}

describe("cell edits", () => {
  // Each case edits one cell of the row [1, name, note, flag] and says whether a change is staged.
  it.each<[string, unknown, unknown, boolean]>([
    ["text NULL to SQL NULL", "NULL", null, true],
    ["SQL NULL to the text NULL", null, "NULL", true],
    ["text DEFAULT to the default marker", "DEFAULT", { $tessaryValue: "default" }, true],
    ["text NOW() to the now marker", "NOW()", { $tessaryValue: "now" }, true],
    ["text true to boolean true", "true", true, true],
    ["boolean false to the text false", false, "false", true],
    ["a number typed back as its digits", 42, "42", false],
    ["the same text", "Avery", "Avery", false],
    ["another text", "Avery", "Blake", true],
  ])("%s", (_, original, value, staged) => {
    const list = edit([], [[1, "n", original, null]], 0, "note", value);
    expect(list.length).toBe(staged ? 1 : 0);
    if (staged) {
      expect(list[0]).toMatchObject({ kind: "update", values: { note: value }, original: { id: 1, note: original } });
      expect(displayRows(list, scope, result([[1, "n", original, null]]))[0].values[2]).toEqual(value);
    }
  });

  it("drops a column edited back to its original, and the update with its last column", () => {
    const rows = [[1, "Avery", "x", null]];
    let list = edit([], rows, 0, "name", "Zed");
    list = edit(list, rows, 0, "note", "y");
    expect(list).toHaveLength(1);
    expect(list[0].values).toEqual({ name: "Zed", note: "y" });
    list = edit(list, rows, 0, "name", "Avery");
    expect(list[0].values).toEqual({ note: "y" });
    list = edit(list, rows, 0, "note", "x");
    expect(list).toEqual([]);
  });

  it("edits a staged insert in place and leaves a row staged for deletion alone", () => {
    const insert = newRow(scope, columns);
    const rows = [[1, "Avery", "x", null]];
    let list = edit([insert], rows, 0, "name", "New");
    expect(list).toEqual([{ ...insert, values: { name: "New" } }]);
    list = deleteRows(list, scope, columns, [displayRows(list, scope, result(rows))[1]]);
    expect(edit(list, rows, 1, "name", "Zed")).toBe(list);
  });

  it("ties rows of a table without a primary key by their whole row, so equal rows share a key", () => {
    const noKey = { ...scope, metadata: columns.map((c) => ({ ...c, primary: false })) };
    const rows = [
      [1, "same", null, null],
      [1, "same", null, null],
    ];
    expect(rowKey(noKey, columns, rows[0])).toBe(rowKey(noKey, columns, rows[1]));
    expect(rowKey(noKey, columns, rows[0])).toBe(
      JSON.stringify(["c1", "main", "t", { id: 1, name: "same", note: null, flag: null }]),
    );
    expect(rowKey(scope, columns, rows[0])).toBe(JSON.stringify(["c1", "main", "t", { id: 1 }]));
  });
});

describe("display rows", () => {
  it("puts the table's staged inserts first in store order and lays changes over their rows", () => {
    const rows = [
      [1, "a", null, null],
      [2, "b", null, null],
    ];
    const first = { ...newRow(scope, columns), values: { name: "first" } };
    const second = newRow(scope, columns);
    const elsewhere = { ...newRow(scope, columns), table: "other" };
    let list: StagedChange[] = [first, elsewhere, second];
    list = edit(list, rows, 3, "name", "B");
    const shown = displayRows(list, scope, result(rows));
    expect(shown.map((r) => r.id)).toEqual([`insert:${first.key}`, `insert:${second.key}`, "row:0", "row:1"]);
    expect(shown[0].values).toEqual([undefined, "first", undefined, undefined]);
    expect(shown[3].values).toEqual([2, "B", null, null]);
    expect(shown[3].change?.kind).toBe("update");
    expect(shown[2].change).toBeUndefined();
  });

  it("deletes a selection holding a staged insert: the insert goes, the others become deletes", () => {
    const rows = [
      [1, "a", null, null],
      [2, "b", null, null],
    ];
    const insert = newRow(scope, columns);
    let list = edit([insert], rows, 1, "name", "edited");
    const shown = displayRows(list, scope, result(rows));
    list = deleteRows(list, scope, columns, shown);
    expect(list.map((c) => [c.kind, c.original])).toEqual([
      ["delete", { id: 1, name: "a", note: null, flag: null }],
      ["delete", { id: 2, name: "b", note: null, flag: null }],
    ]);
    expect(list.every((c) => Object.keys(c.values).length === 0)).toBe(true);
  });
});

describe("new rows", () => {
  const shown = { id: "row:0", values: [7, "Avery", '{"_id":"x","a":1}', 3], source: [] };
  it.each<[string, string, Column[], boolean, Record<string, unknown>]>([
    ["empty on SQLite", "sqlite", columns, false, {}],
    ["duplicate copies all but the key", "sqlite", columns, true, { name: "Avery", note: '{"_id":"x","a":1}', flag: 3 }],
    [
      "MySQL sets auto-increment columns to null",
      "mysql",
      [col("id", "int", { primary: true, autoIncrement: true }), col("name"), col("note"), col("flag")],
      false,
      { id: null },
    ],
    [
      "a duplicate leaves identity and generated columns to the server",
      "postgres",
      [col("id", "int", { primary: true }), col("name", "text", { autoIncrement: true }), col("note", "numeric", { generated: true }), col("flag")],
      true,
      { flag: 3 },
    ],
    ["Redis starts a string key", "redis", columns, false, { type: "string", ttl: -1, value: "" }],
    ["MongoDB starts an empty document", "mongodb", [col("_id", "ObjectId", { primary: true }), col("document", "json")], false, { document: {} }],
  ])("%s", (_, engine, meta, duplicate, values) => {
    const s = { ...scope, engine, metadata: meta };
    const insert = newRow(s, meta, duplicate ? shown : undefined);
    expect(insert).toMatchObject({ kind: "insert", original: {}, connectionId: "c1", schema: "main", table: "t" });
    expect(insert.values).toEqual(values);
    expect(insert.key).toMatch(/^[0-9a-f-]{36}$/);
  });

  it.each<[string, unknown, unknown]>([
    ["JSON text", '{"_id":"x","a":1}', { a: 1 }],
    ["a document", { _id: 1, b: [2] }, { b: [2] }],
    ["unreadable text", "{nope", {}],
  ])("MongoDB duplicate of %s", (_, document, copied) => {
    const meta = [col("_id", "ObjectId", { primary: true }), col("document", "json")];
    const insert = newRow({ ...scope, engine: "mongodb", metadata: meta }, meta, { id: "row:0", values: ["x", document] });
    expect(insert.values.document).toEqual(copied);
  });
});

describe("structure staging", () => {
  const target = { connectionId: "c1", schema: "main", table: "t" };
  it("replaces an earlier change of the same kind and column and drops one back to the current value", () => {
    let list = stageStructure([], target, "rename_column", columns[1], "title");
    list = stageStructure(list, target, "rename_column", columns[1], "label");
    list = stageStructure(list, target, "column_type", columns[1], "TEXT");
    list = stageStructure(list, target, "rename_table", undefined, "people");
    expect(list.map((c) => [c.key, c.kind, c.original, c.values])).toEqual([
      ['["c1","main","t","rename_column","name"]', "rename_column", { name: "name", type: "TEXT" }, { name: "label" }],
      ['["c1","main","t","rename_table",""]', "rename_table", {}, { name: "people" }],
    ]);
    expect(stageStructure(list, target, "rename_column", columns[1], "name")).toHaveLength(1);
  });
});

describe("the staged change store", () => {
  const change = (key: string): StagedChange => ({
    key,
    connectionId: "c1",
    kind: "update",
    schema: "main",
    table: "t",
    original: {},
    values: { v: key },
  });

  it("undoes at most 100 steps after 101 edits", () => {
    const store = new StagedChangeStore();
    for (let i = 1; i <= 101; i++) store.set((list) => [...list, change(`k${i}`)]);
    let undone = 0;
    while (store.undo()) undone++;
    expect(undone).toBe(undoDepth);
    expect(store.changes.map((c) => c.key)).toEqual(["k1"]);
  });

  it("adds no step for an unchanged list and never brings a committed change back", () => {
    const store = new StagedChangeStore();
    const seen: number[] = [];
    store.subscribe(() => seen.push(store.changes.length));
    store.set([change("a")]);
    store.set([change("a")]);
    store.set((list) => [...list, change("b")]);
    store.committed(["a"]);
    expect(store.changes.map((c) => c.key)).toEqual(["b"]);
    expect(store.undo()).toBe(true);
    expect(store.changes).toEqual([]);
    expect(store.undo()).toBe(true);
    expect(store.changes).toEqual([]);
    expect(store.undo()).toBe(false);
    expect(seen).toEqual([1, 2, 1, 0, 0]);
  });
});

describe("row selection", () => {
  const ids = ["insert:x", "row:0", "row:1", "row:2", "row:3", "row:4"];
  it("extends from the anchor and keeps a selection that a context menu opens on", () => {
    let s = selectRow({ rows: [] }, ids, 3, false, false);
    s = selectRow(s, ids, 4, true, false);
    expect(selectedIndexes(s, ids)).toEqual({ row: 4, rows: [3, 4] });
    s = selectRow(s, ids, 1, true, false);
    expect(selectedIndexes(s, ids)).toEqual({ row: 1, rows: [1, 2, 3] });
    expect(selectedIndexes(selectRow(s, ids, 2, false, true), ids).rows).toEqual([1, 2, 3]);
    expect(selectedIndexes(selectRow(s, ids, 5, false, true), ids).rows).toEqual([5]);
  });

  it("stays on its rows when a staged insert above them goes", () => {
    const s = selectRow({ rows: [] }, ids, 2, false, false);
    expect(selectedIndexes(s, ids.slice(1))).toEqual({ row: 1, rows: [1] });
  });
});

describe("copy rows as", () => {
  const cols = [col("id", "INTEGER"), col("name"), col("note")];
  const rows = [
    [1, 'say "hi"', null],
    [2, "a|b\nc", { $tessaryValue: "now" }],
  ];
  const target = (engine: string) => ({ engine, schema: "main", table: "people" });

  it.each<[string, string, string]>([
    ["Plain Text", "sqlite", '1\tsay "hi"\tNULL\n2\ta|b\nc\tNOW()'],
    ["CSV", "sqlite", '"1","say ""hi""","NULL"\r\n"2","a|b\nc","NOW()"'],
    ["CSV with Header", "sqlite", '"id","name","note"\r\n"1","say ""hi""","NULL"\r\n"2","a|b\nc","NOW()"'],
    [
      "HTML",
      "sqlite",
      "<table><thead><tr><th>id</th><th>name</th><th>note</th></tr></thead><tbody><tr><td>1</td><td>say &quot;hi&quot;</td><td>NULL</td></tr><tr><td>2</td><td>a|b\nc</td><td>NOW()</td></tr></tbody></table>",
    ],
    ["Markdown Table", "sqlite", '| id | name | note |\n| --- | --- | --- |\n| 1 | say "hi" | NULL |\n| 2 | a\\|b<br>c | NOW() |'],
    [
      "INSERT Statement",
      "postgres",
      'INSERT INTO "main"."people" ("id", "name", "note") VALUES (1, \'say "hi"\', NULL);\nINSERT INTO "main"."people" ("id", "name", "note") VALUES (2, \'a|b\nc\', \'NOW()\');',
    ],
    ["unknown format", "sqlite", '1\tsay "hi"\tNULL\n2\ta|b\nc\tNOW()'],
  ])("%s", (format, engine, text) => {
    expect(copyRowsAs(format, cols, rows, target(engine))).toBe(text);
  });

  it("CSV with Header of two rows is three CRLF lines", () => {
    expect(copyRowsAs("CSV with Header", cols, rows.map((r) => r.map((v) => (typeof v === "string" ? "x" : v))), target("sqlite")).split("\r\n")).toHaveLength(3);
  });

  it("MySQL statements quote with backticks and double backslashes", () => {
    expect(copyRowsAs("INSERT Statement", [col("a`b")], [["c:\\dir 'x'"]], target("mysql"))).toBe(
      "INSERT INTO `main`.`people` (`a``b`) VALUES ('c:\\\\dir ''x''');",
    );
  });

  it("escapes markup in HTML", () => {
    expect(copyRowsAs("HTML", [col("<b>")], [["<img src=x onerror=alert(1)> & co"]], target("sqlite"))).toBe(
      "<table><thead><tr><th>&lt;b&gt;</th></tr></thead><tbody><tr><td>&lt;img src=x onerror=alert(1)&gt; &amp; co</td></tr></tbody></table>",
    );
  });

  it("writes time values as their cells show them, JSON as they came", () => {
    const times = [col("at", "timestamptz"), col("day", "date"), col("local", "timestamp")];
    const row = [["2024-05-01T09:00:00Z", "2020-01-02T00:00:00Z", "2024-05-01T11:00:00Z"]];
    expect(copyRowsAs("Plain Text", times, row, target("postgres"))).toBe("2024-05-01 09:00:00+00:00\t2020-01-02\t2024-05-01 11:00:00");
    expect(copyRowsAs("INSERT Statement", times, row, target("postgres"))).toBe(
      'INSERT INTO "main"."people" ("at", "day", "local") VALUES (\'2024-05-01 09:00:00+00:00\', \'2020-01-02\', \'2024-05-01 11:00:00\');',
    );
    expect(JSON.parse(copyRowsAs("JSON", times, row, target("postgres")))).toEqual([{ at: row[0][0], day: row[0][1], local: row[0][2] }]);
  });

  it("JSON keeps raw values", () => {
    expect(JSON.parse(copyRowsAs("JSON", cols, rows, target("sqlite")))).toEqual([
      { id: 1, name: 'say "hi"', note: null },
      { id: 2, name: "a|b\nc", note: { $tessaryValue: "now" } },
    ]);
  });
});
