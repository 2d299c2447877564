import { afterEach, describe, expect, it, vi } from "vitest";
import {
  addHistory,
  historyKey,
  historyLimit,
  historyPreview,
  pinsKey,
  pinText,
  readHistory,
  readPins,
  togglePin,
  treeSections,
  type HistoryEntry,
} from "./sidebarStore";
import { writeStored } from "../lib/storage";

const entry = (sql: string): HistoryEntry => ({ sql, duration: 1, connection: "Sample workspace", at: "2026-01-01T10:00:00.000Z" });

describe("history", () => {
  it("keeps one entry per SQL text, moved to the front", () => {
    let history = [entry("SELECT 1"), entry("SELECT 2")];
    history = addHistory(history, { ...entry("SELECT 2"), duration: 9 });
    expect(history.map((e) => [e.sql, e.duration])).toEqual([
      ["SELECT 2", 9],
      ["SELECT 1", 1],
    ]);
  });

  it("drops the oldest past 50 distinct queries", () => {
    let history: HistoryEntry[] = [];
    for (let i = 1; i <= historyLimit + 1; i++) history = addHistory(history, entry(`SELECT ${i}`));
    expect(history).toHaveLength(historyLimit);
    expect(history[0].sql).toBe("SELECT 51");
    expect(history.at(-1)?.sql).toBe("SELECT 2");
  });

  it.each([
    { sql: "-- Explore your data\nSELECT *\nFROM t;", shown: "SELECT *\nFROM t;" },
    { sql: "SELECT 1 -- trailing", shown: "SELECT 1 -- trailing" },
    { sql: "x".repeat(100), shown: "x".repeat(85) },
  ])("shows $shown", ({ sql, shown }) => {
    expect(historyPreview(sql)).toBe(shown);
  });
});

describe("tree sections", () => {
  const tables = [
    { name: "active_customers", type: "view" },
    { name: "customers", type: "table" },
    { name: "orders", type: "table" },
    { name: "products", type: "BASE TABLE" },
    { name: "Sales_View", type: "MATERIALIZED VIEW" },
  ];
  const names = (list: { name: string }[]) => list.map((t) => t.name);

  it("sorts a pin first only for the connection and schema it was pinned in", () => {
    const pins = [pinText("sample", "main", "products"), pinText("sample", "temp", "orders"), pinText("other", "main", "orders")];
    const sections = treeSections(tables, "", pins, "sample", "main");
    expect(names(sections.tables)).toEqual(["products", "customers", "orders"]);
    expect(names(treeSections(tables, "", pins, "sample", "temp").tables)).toEqual(["orders", "customers", "products"]);
  });

  it("splits views by type in any case and keeps counts of the whole schema under a search", () => {
    const sections = treeSections(tables, "CUST", [], "sample", "main");
    expect(names(sections.tables)).toEqual(["customers"]);
    expect(names(sections.views)).toEqual(["active_customers"]);
    expect([sections.tableCount, sections.viewCount]).toEqual([3, 2]);
    const none = treeSections(tables, "nothing", [], "sample", "main");
    expect([none.tables.length, none.views.length, none.tableCount]).toEqual([0, 0, 3]);
  });

  it("toggles a pin on and off", () => {
    const pin = pinText("sample", "main", "orders");
    expect(pin).toBe('["sample","main","orders"]');
    expect(togglePin(togglePin([], pin), pin)).toEqual([]);
  });
});

describe("stored lists", () => {
  afterEach(() => {
    vi.restoreAllMocks();
    localStorage.clear();
  });

  it.each([
    { name: "missing", text: null },
    { name: "not JSON", text: "{oops" },
    { name: "not a list", text: '{"sql":"SELECT 1"}' },
  ])("read as empty when $name", ({ text }) => {
    if (text !== null) {
      localStorage.setItem(pinsKey, text);
      localStorage.setItem(historyKey, text);
    }
    expect(readPins()).toEqual([]);
    expect(readHistory()).toEqual([]);
  });

  it("skips malformed entries and reads at most 50", () => {
    const stored = [entry("SELECT 0"), 42, { sql: 1 }, ...Array.from({ length: 60 }, (_, i) => entry(`SELECT ${i + 1}`))];
    localStorage.setItem(historyKey, JSON.stringify(stored));
    localStorage.setItem(pinsKey, JSON.stringify(['["a","b","c"]', 7]));
    expect(readHistory()).toHaveLength(historyLimit);
    expect(readHistory()[1].sql).toBe("SELECT 1");
    expect(readPins()).toEqual(['["a","b","c"]']);
  });

  it("survives a refusing store", () => {
    localStorage.setItem(historyKey, JSON.stringify([entry("SELECT 1")]));
    const refusing = {
      getItem: () => {
        throw new DOMException("denied", "SecurityError");
      },
      setItem: () => {
        throw new DOMException("full", "QuotaExceededError");
      },
    };
    vi.spyOn(window, "localStorage", "get").mockReturnValue(refusing as unknown as Storage);
    expect(readHistory()).toEqual([]);
    expect(writeStored(historyKey, [entry("SELECT 1")])).toBe(false);
  });
});
