import { describe, expect, it } from "vitest";
import type { StagedChange } from "../browser/stagedChanges";
import type { Statement } from "../lib/records";
import { engineNote, fullyApplied, sqlTokens, statementsByKey } from "./review";

const change = (key: string, kind: StagedChange["kind"] = "update"): StagedChange => ({
  key,
  kind,
  connectionId: "c",
  schema: "main",
  table: "customers",
  original: {},
  values: {},
});
const statement = (key: string, sql: string): Statement => ({ key, sql, preview: `${sql};`, args: [] });

describe("engine note", () => {
  it.each([
    { engine: "clickhouse", changes: [change("a")], note: "Changes execute separately. Completed changes cannot be rolled back." },
    { engine: "mysql", changes: [change("a"), change("b", "rename_column")], note: "Structure changes execute separately from row edits." },
    { engine: "mysql", changes: [change("a", "insert"), change("b", "delete")], note: "" },
    { engine: "mongodb", changes: [change("a"), change("b")], note: "Committing multiple changes requires a replica set." },
    { engine: "mongodb", changes: [change("a")], note: "" },
    { engine: "postgres", changes: [change("a", "column_type")], note: "" },
  ])("$engine with $changes.length change(s): '$note'", ({ engine, changes, note }) => {
    expect(engineNote(engine, changes)).toBe(note);
  });
});

describe("statements of each change", () => {
  it("keeps every statement a change produced, in order", () => {
    const byKey = statementsByKey([statement("a", "CREATE TABLE t2"), statement("b", "UPDATE x"), statement("a", "DROP TABLE t")]);
    expect(byKey.get("a")?.map((s) => s.sql)).toEqual(["CREATE TABLE t2", "DROP TABLE t"]);
    expect(byKey.get("b")?.map((s) => s.sql)).toEqual(["UPDATE x"]);
  });
});

describe("changes a partly run commit finished", () => {
  const staged = [change("a"), change("b"), change("c")];
  const plan = [statement("a", "s1"), statement("b", "s2"), statement("b", "s3"), statement("c", "s4")];
  it.each([
    { name: "whole changes before the failure", ran: ["a", "b", "b"], done: ["a", "b"] },
    { name: "a change cut off part-way stays staged", ran: ["a", "b"], done: ["a"] },
    { name: "a failure at the first statement finishes nothing", ran: [], done: [] },
    { name: "keys the batch does not hold are ignored", ran: ["zz", "a"], done: ["a"] },
  ])("$name", ({ ran, done }) => {
    expect(fullyApplied(ran, plan, staged)).toEqual(done);
  });
});

describe("statement highlighting", () => {
  const cut = (sql: string) => sqlTokens(sql).map((t) => [t.text, t.className ?? ""]);
  it.each([
    {
      sql: `UPDATE "main"."customers" SET "name" = 'Ann''s' WHERE "id" = 12.5;`,
      want: [
        ["UPDATE", "sql-keyword"], [" ", ""], ['"main"', "sql-string"], [".", ""], ['"customers"', "sql-string"], [" ", ""],
        ["SET", "sql-keyword"], [" ", ""], ['"name"', "sql-string"], [" = ", ""], ["'Ann''s'", "sql-string"], [" ", ""],
        ["WHERE", "sql-keyword"], [" ", ""], ['"id"', "sql-string"], [" = ", ""], ["12.5", "sql-number"], [";", ""],
      ],
    },
    { sql: "select x1 from updated", want: [["select x1 from updated", ""]] },
    { sql: 'CAST(`a``b` AS TEXT) IS NULL', want: [["CAST", "sql-keyword"], ["(", ""], ["`a``b`", "sql-string"], [" ", ""], ["AS", "sql-keyword"], [" ", ""], ["TEXT", "sql-keyword"], [") ", ""], ["IS", "sql-keyword"], [" ", ""], ["NULL", "sql-keyword"]] },
    { sql: "x = $1 AND 'open", want: [["x = $", ""], ["1", "sql-number"], [" ", ""], ["AND", "sql-keyword"], [" 'open", ""]] },
  ])("$sql", ({ sql, want }) => {
    expect(cut(sql)).toEqual(want);
    expect(sqlTokens(sql).map((t) => t.text).join("")).toBe(sql);
  });
});
