import { describe, expect, it } from "vitest";
import type { Connection } from "../lib/connection";
import { afterQueryTabClose, closeTableTab, makeQueryTab, openTableTab, tableTabNames, type TableTabs } from "./tabs";
import type { QueryTabRecord } from "../query/records";

const tabs = (pinned: string[], preview = ""): TableTabs => ({ pinned, preview });

describe("table tabs", () => {
  it.each([
    { name: "single click replaces the preview", from: tabs([], "a"), open: "b", pin: false, want: tabs([], "b") },
    { name: "single click on a pinned table keeps the tabs", from: tabs(["a"], "b"), open: "a", pin: false, want: tabs(["a"], "b") },
    { name: "pinning the preview moves it to the pinned list", from: tabs(["a"], "b"), open: "b", pin: true, want: tabs(["a", "b"], "") },
    { name: "pinning another table keeps the preview", from: tabs([], "b"), open: "c", pin: true, want: tabs(["c"], "b") },
    { name: "pinning twice adds it once", from: tabs(["a"]), open: "a", pin: true, want: tabs(["a"]) },
  ])("$name", ({ from, open, pin, want }) => {
    expect(openTableTab(from, open, pin)).toEqual(want);
  });

  it("three single clicks leave one preview tab, the last", () => {
    let state = tabs([]);
    for (const name of ["customers", "orders", "products"]) state = openTableTab(state, name, false);
    expect(tableTabNames(state)).toEqual([{ name: "products", preview: true }]);
  });

  it.each([
    { name: "the current pinned tab goes to the last pinned", from: tabs(["a", "b", "c"], "p"), close: "c", current: "c", then: { kind: "table", name: "b" } },
    { name: "the last pinned tab goes to the preview", from: tabs(["a"], "p"), close: "a", current: "a", then: { kind: "table", name: "p" } },
    { name: "the last table tab opens a query tab", from: tabs([], "p"), close: "p", current: "p", then: { kind: "newQuery" } },
    { name: "a tab that is not current changes nothing else", from: tabs(["a", "b"]), close: "a", current: "b", then: { kind: "stay" } },
  ])("closing: $name", ({ from, close, current, then }) => {
    const result = closeTableTab(from, close, current);
    expect(result.then).toEqual(then);
    expect(tableTabNames(result.tabs).map((tab) => tab.name)).not.toContain(close);
  });

  it("closing the active query tab activates the last one left, or none", () => {
    const records = ["q1", "q2", "q3"].map((id) => ({ id }) as QueryTabRecord);
    expect(afterQueryTabClose(records, "q2", "q2").active).toBe("q3");
    expect(afterQueryTabClose(records, "q1", "q3").active).toBe("q3");
    expect(afterQueryTabClose([records[0]], "q1", "q1").active).toBe("");
  });
});

describe("new query tabs", () => {
  const conn = (driver: string): Connection => ({ id: "c", name: "C", driver });
  const tables = [
    { name: "customers", type: "table" },
    { name: "orders", type: "table" },
  ];

  it.each([
    { driver: "sqlite", table: "orders", label: "SQL 4", sql: '-- Explore your data\nSELECT *\nFROM "main"."orders";' },
    { driver: "sqlite", table: "", label: "SQL 4", sql: '-- Explore your data\nSELECT *\nFROM "main"."customers";' },
    { driver: "mysql", table: "orders", label: "SQL 4", sql: "-- Explore your data\nSELECT *\nFROM `main`.`orders`;" },
    { driver: "mongodb", table: "orders", label: "MongoDB 4", sql: '{\n  "find": "orders",\n  "filter": {}\n}' },
    { driver: "mongodb", table: "", label: "MongoDB 4", sql: '{\n  "find": "collection",\n  "filter": {}\n}' },
    { driver: "redis", table: "orders", label: "Redis 4", sql: "SCAN 0 COUNT 100" },
  ])("$driver with table '$table' starts as $label", ({ driver, table, label, sql }) => {
    const record = makeQueryTab({ connection: conn(driver), schema: "main", tables, table, columns: ["id", "total"], number: 4 });
    expect(record.label).toBe(label);
    expect(record.sql).toBe(sql);
    expect(record.execute).toBe(false);
  });

  it("completes the current table's columns and lists the others empty", () => {
    const record = makeQueryTab({ connection: conn("sqlite"), schema: "main", tables, table: "orders", columns: ["id", "total"], number: 1 });
    expect(record.completion).toEqual({ customers: [], orders: ["id", "total"] });
    expect(record.id).toMatch(/^[0-9a-f-]{36}$/);
  });

  it("keeps a given text and run mode", () => {
    const record = makeQueryTab({ connection: conn("sqlite"), schema: "main", tables, table: "", columns: [], number: 2, sql: "DROP TABLE x;", execute: true });
    expect([record.sql, record.execute]).toEqual(["DROP TABLE x;", true]);
  });
});
