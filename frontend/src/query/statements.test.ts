import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { describe, expect, it } from "vitest";
import { splitStatements, statementAtCursor } from "./statements";

interface SplitCase {
  note?: string;
  dialect: string;
  sql: string;
  statements?: string[];
  error?: string;
}

// The same table the service's splitter is tested with: both must find the same statements.
const cases = JSON.parse(
  readFileSync(resolve(import.meta.dirname, "../../../internal/drivers/sqlbase/testdata/split_cases.json"), "utf8"),
) as SplitCase[];

const title = (c: SplitCase) => `${c.dialect}: ${JSON.stringify(c.sql)}`;

describe("splitStatements on the shared cases", () => {
  it.each(cases.map((c) => [title(c), c] as const))("%s", (_, c) => {
    if (c.error) expect(() => splitStatements(c.sql, c.dialect)).toThrow(c.error);
    else expect(splitStatements(c.sql, c.dialect)).toEqual(c.statements);
  });
});

/** Where each statement starts in the script, found left to right. */
function offsets(sql: string, statements: string[]): number[] {
  let from = 0;
  return statements.map((statement) => {
    const at = sql.indexOf(statement, from);
    from = at + statement.length;
    return at;
  });
}

describe("statementAtCursor on the shared cases", () => {
  const splitting = cases.filter((c) => c.statements);
  // Whatever the cursor is on, the text sent holds exactly that one statement for the service.
  it.each(splitting.map((c) => [title(c), c] as const))("%s", (_, c) => {
    const statements = c.statements!;
    const starts = offsets(c.sql, statements);
    statements.forEach((statement, index) => {
      for (const cursor of [starts[index], starts[index] + statement.length]) {
        const sent = statementAtCursor(c.sql, cursor, cursor, c.dialect);
        expect(splitStatements(sent, c.dialect), `cursor at ${cursor}`).toEqual([statement]);
      }
    });
  });
});

describe("statementAtCursor", () => {
  const text = "SELECT 1 AS a; SELECT 2 AS b;";
  it.each([
    ["cursor in the first", 3, 3, "sqlite", "SELECT 1 AS a;"],
    ["cursor right on the first ;", 13, 13, "sqlite", "SELECT 1 AS a;"],
    ["cursor in the second keeps its leading space", 20, 20, "sqlite", " SELECT 2 AS b;"],
    ["cursor after the last ; gives the blank rest", text.length, text.length, "sqlite", ""],
    ["a selection is taken as it is", 7, 13, "sqlite", "1 AS a"],
    ["a backwards selection too", 13, 7, "sqlite", "1 AS a"],
  ])("%s", (_, start, end, dialect, want) => {
    expect(statementAtCursor(text, start, end, dialect)).toBe(want);
  });

  it.each([
    ["postgres", "SELECT 'C:\\'; DELETE FROM t;", "SELECT 'C:\\';"],
    ["sqlite", "SELECT 'C:\\'; DELETE FROM t;", "SELECT 'C:\\';"],
    // Here the backslash escapes the quote, so the rest is one open string, as for the service.
    ["mysql", "SELECT 'C:\\'; DELETE FROM t;", "SELECT 'C:\\'; DELETE FROM t;"],
    ["sqlite", "SELECT ';' AS x; SELECT 2", "SELECT ';' AS x;"],
    ["postgres", "DO $$ BEGIN PERFORM 1; END $$; SELECT 2", "DO $$ BEGIN PERFORM 1; END $$;"],
    ["mysql", "SELECT 1 # a; b\n; SELECT 2", "SELECT 1 # a; b\n;"],
  ])("%s: %j with the cursor at the start", (dialect, sql, want) => {
    expect(statementAtCursor(sql, 0, 0, dialect)).toBe(want);
  });
});
