import { describe, expect, it } from "vitest";
import { columnIconKind } from "./ColumnTypeIcon";
import { pickedValue, pickerKind, pickerStart } from "./DateTimeControl";
import { jsonEditorText } from "./JsonEditor";
import { jsonTokens } from "./JsonValue";
import { ByteString } from "../lib/json";
import { badgeClass, cellText, clampColumnWidth, defaultColumnWidth, editorText, isDateTimeColumn, sameCellValue, shownText, typedValue } from "./values";

describe("staged value comparison", () => {
  it.each<[string, unknown, unknown, boolean]>([
    ["text NULL against SQL NULL", "NULL", null, false],
    ["SQL NULL against text NULL", null, "NULL", false],
    ["text DEFAULT against the default marker", "DEFAULT", { $tessaryValue: "default" }, false],
    ["text DEFAULT against an absent value", "DEFAULT", undefined, false],
    ["text NOW() against the now marker", "NOW()", { $tessaryValue: "now" }, false],
    ["text true against boolean true", "true", true, false],
    ["text of a map against the map", '{"a":1}', { a: 1 }, false],
    ["number against its digits as text", 42, "42", true],
    ["decimal against its text", 1.37, "1.37", true],
    ["equal texts", "Avery", "Avery", true],
    ["null against null", null, null, true],
    ["the now marker against itself", { $tessaryValue: "now" }, { $tessaryValue: "now" }, true],
    ["absent against the default marker", undefined, { $tessaryValue: "default" }, true],
    ["different texts", "a", "b", false],
  ])("%s", (_, a, b, same) => {
    expect(sameCellValue(a, b)).toBe(same);
  });
});

describe("cell text", () => {
  it.each<[string, unknown, string, string]>([
    ["fixed string padding", "ab\0", "FixedString(3)", "ab\\0"],
    ["nullable fixed string", "\0\0", "Nullable(FixedString(2))", "\\0\\0"],
    ["NUL in a plain string stays", "ab\0", "String", "ab\0"],
    ["fixed string bytes stay hex", new ByteString("ff00"), "FixedString(2)", "\\xff00"],
    ["blob bytes stay hex", new ByteString("41ff42"), "BLOB", "\\x41ff42"],
    ["text bytes with an invalid byte escaped", new ByteString("41ff42"), "TEXT", "A\\xffB"],
    ["a string's cut character and a lone continuation", new ByteString("c3a9c3e282ac80"), "Nullable(String)", "é\\xc3€\\x80"],
    ["a surrogate's encoding and an overlong NUL", new ByteString("eda080c080"), "varchar(10)", "\\xed\\xa0\\x80\\xc0\\x80"],
    ["a Redis value", new ByteString("61ff62"), "JSON", "a\\xffb"],
  ])("%s", (_, value, type, want) => {
    expect(cellText(value, type)).toBe(want);
  });
});

describe("editing text that is not UTF-8", () => {
  // The editor starts from the text the grid shows; what it stages reads its escapes back as bytes.
  it.each<[string, unknown, string, string, string, unknown]>([
    ["an invalid byte, kept", new ByteString("636166e9"), "TEXT", "caf\\xe9", "caf\\xe9!", new ByteString("636166e921")],
    ["an invalid byte, typed over", new ByteString("636166e9"), "TEXT", "caf\\xe9", "café", "café"],
    ["a character beside the byte", new ByteString("c3a9ff"), "Nullable(String)", "é\\xff", "é\\xff\\xfe", new ByteString("c3a9fffe")],
    ["a blob stays whole hex", new ByteString("41ff"), "BLOB", "\\x41ff", "\\x42", new ByteString("42")],
    ["plain text stays text", "plain", "TEXT", "plain", "pl\\x41in", "pl\\x41in"],
  ])("%s", (_, value, type, start, typed, staged) => {
    expect(editorText(value, type)).toBe(start);
    expect(typedValue(typed, type, value)).toEqual(staged);
  });
});

describe("badge classes", () => {
  it.each<[string, "status" | "plan", string, string]>([
    ["known status", "status", "inactive", "status-badge inactive"],
    ["known plan", "plan", "Pro", "plan-badge Pro"],
    ["unknown status", "status", "archived", "status-badge"],
    ["status with spaces", "status", "x selected row-odd", "status-badge"],
    ["markup in a status", "status", '"><img src=x onerror=alert(1)>', "status-badge"],
    ["another badge's class", "plan", "status-badge", "plan-badge"],
    ["plan in another case", "plan", "pro", "plan-badge"],
  ])("%s", (_, kind, value, classes) => {
    expect(badgeClass(kind, value)).toBe(classes);
  });
});

describe("column widths", () => {
  it.each([
    ["id", 80],
    ["ID", 145],
    ["user_id", 145],
    ["email", 252],
    ["name_email", 252],
    ["username", 190],
    ["created_at", 205],
    ["updated", 205],
    ["country", 170],
    ["Name", 145],
    ["revenue", 145],
  ])("default of %s", (name, width) => {
    expect(defaultColumnWidth(name)).toBe(width);
  });

  it.each<[string, string, string[], number]>([
    ["a zoned timestamp widens past its name's width", "timestamptz", ["2024-05-01 10:00:00+00:00", "2024-05-01 10:00:00Z"], 227],
    ["a plain timestamp fits the name's width", "timestamp", ["2024-05-01 10:00:00"], 205],
    ["no rows keep the name's width", "timestamptz", [], 205],
    ["a text column is never sized by its values", "text", ["2024-05-01 10:00:00+00:00 and more text"], 205],
  ])("%s", (_, type, texts, width) => {
    expect(defaultColumnWidth("created_at", type, texts)).toBe(width);
  });

  it.each([
    [10, 60],
    [59.4, 60],
    [60, 60],
    [145.5, 146],
    [1600, 1600],
    [2000, 1600],
  ])("%d kept as %d", (width, kept) => {
    expect(clampColumnWidth(width)).toBe(kept);
  });
});

describe("column kinds", () => {
  it.each([
    ["TIMESTAMP", true],
    ["datetime", true],
    ["Date", true],
    ["timestamp with time zone", true],
    ["date[]", false],
    ["Array(DateTime)", false],
    ["interval day to second", false],
    ["TEXT", false],
  ])("%s is date/time: %s", (type, yes) => {
    expect(isDateTimeColumn(type)).toBe(yes);
  });

  it.each<[string, boolean, string]>([
    ["INTEGER", true, "key"],
    ["bigint", false, "number"],
    ["NUMERIC", false, "number"],
    ["double precision", false, "number"],
    ["TIMESTAMP", false, "datetime"],
    ["jsonb", false, "json"],
    ["TEXT", false, "text"],
  ])("icon of %s (primary %s)", (type, primary, kind) => {
    expect(columnIconKind({ type, primary })).toBe(kind);
  });
});

describe("shown time values", () => {
  it.each<[string, unknown, string]>([
    ["date", "2020-01-02T00:00:00Z", "2020-01-02"],
    ["Date32", "2020-01-02T00:00:00Z", "2020-01-02"],
    ["timestamp", "2024-05-01T11:00:00Z", "2024-05-01 11:00:00"],
    ["timestamp without time zone", "2024-05-01T11:00:00.25Z", "2024-05-01 11:00:00.25"],
    ["datetime", "2024-05-01T11:00:00Z", "2024-05-01 11:00:00"],
    ["DateTime64(3)", "2024-05-01T11:00:00.123Z", "2024-05-01 11:00:00.123"],
    ["timestamptz", "2024-05-01T09:00:00Z", "2024-05-01 09:00:00+00:00"],
    ["timestamp with time zone", "2024-05-01T09:00:00+02:00", "2024-05-01 09:00:00+02:00"],
    ["TIMESTAMP WITH TIME ZONE", "0001-01-01T00:00:00Z", "0001-01-01 00:00:00+00:00"],
    ["DateTime('Europe/Berlin')", "2024-05-01T09:00:00Z", "2024-05-01 09:00:00+00:00"],
    // A date that is not midnight, and an offset the zoneless type still carries, lose nothing.
    ["date", "2020-01-02T05:00:00Z", "2020-01-02 05:00:00"],
    ["timestamp", "2024-05-01T11:00:00+02:00", "2024-05-01 11:00:00+02:00"],
    // Texts the rule does not know, and values of other types, are their displayText.
    ["time", "11:00:00", "11:00:00"],
    ["timestamp", "infinity", "infinity"],
    ["text", "2024-05-01T09:00:00Z", "2024-05-01T09:00:00Z"],
    ["timestamptz", null, "NULL"],
    ["timestamptz", { $tessaryValue: "now" }, "NOW()"],
  ])("%s %j shows %s", (type, value, text) => {
    expect(shownText(value, type)).toBe(text);
  });
});

describe("date picker values", () => {
  it.each([
    ["date", "date"],
    ["DATE", "date"],
    ["time", "time"],
    ["time(3)", "time"],
    ["time with time zone", "time"],
    ["timestamp", "datetime-local"],
    ["datetime", "datetime-local"],
    ["timetz", "datetime-local"],
  ])("picker of %s is %s", (type, kind) => {
    expect(pickerKind(type)).toBe(kind);
  });

  it.each<[unknown, "date" | "time" | "datetime-local", string]>([
    ["2026-08-01 10:24:00", "datetime-local", "2026-08-01T10:24:00"],
    ["2026-08-01T10:24:00.5Z", "datetime-local", "2026-08-01T10:24:00.5"],
    ["2024-01-02T03:04:05.123456Z", "datetime-local", "2024-01-02T03:04:05.123"],
    ["03:04:05.123456", "time", "03:04:05.123"],
    ["2026-08-01", "datetime-local", ""],
    ["2026-08-01 10:24:00", "date", "2026-08-01"],
    ["10:24", "time", "10:24"],
    ["2026-08-01 10:24:00", "time", "10:24:00"],
    ["soon", "date", ""],
    [null, "date", ""],
  ])("start of %o in %s", (value, kind, start) => {
    expect(pickerStart(value, kind)).toBe(start);
  });

  it.each<[string, "date" | "time" | "datetime-local", unknown, string]>([
    ["2026-08-01T10:24", "datetime-local", "2026-07-01 09:00:00+02:00", "2026-08-01 10:24+02:00"],
    ["2026-08-01T10:24", "datetime-local", "2026-07-01T09:00:00Z", "2026-08-01 10:24Z"],
    ["2026-08-01T10:24", "datetime-local", "2026-07-01 09:00:00-0530", "2026-08-01 10:24-0530"],
    ["2026-08-01T10:24", "datetime-local", "2026-07-01", "2026-08-01 10:24"],
    ["2026-08-01T10:24", "datetime-local", "2026-07-01 09:00:00", "2026-08-01 10:24"],
    ["2026-08-01", "date", "2026-07-01-05", "2026-08-01"],
  ])("picked %s over %o", (picked, kind, current, staged) => {
    expect(pickedValue(picked, kind, current)).toBe(staged);
  });
});

describe("JSON tokens", () => {
  it("tells keys, strings, literals and numbers apart", () => {
    expect(jsonTokens('{"a": "x", "b":[true,null,-1.5e3]}')).toEqual([
      { kind: "plain", text: "{" },
      { kind: "key", text: '"a"' },
      { kind: "plain", text: ":" },
      { kind: "plain", text: " " },
      { kind: "string", text: '"x"' },
      { kind: "plain", text: ", " },
      { kind: "key", text: '"b"' },
      { kind: "plain", text: ":" },
      { kind: "plain", text: "[" },
      { kind: "literal", text: "true" },
      { kind: "plain", text: "," },
      { kind: "literal", text: "null" },
      { kind: "plain", text: "," },
      { kind: "number", text: "-1.5e3" },
      { kind: "plain", text: "]}" },
    ]);
  });
});

describe("JSON editor text", () => {
  it.each<[string, unknown, string]>([
    ["a map", { a: [1, null] }, '{\n  "a": [\n    1,\n    null\n  ]\n}'],
    ["JSON text", '{"b":true}', '{\n  "b": true\n}'],
    ["text that is not JSON", "not json", "not json"],
    ["null", null, "null"],
    ["a number", 5, "5"],
    ["JSON text with long numbers", '{"big":12345678901234567890123,"x":1.10}', '{\n  "big": 12345678901234567890123,\n  "x": 1.10\n}'],
  ])("of %s", (_, value, text) => {
    expect(jsonEditorText(value)).toBe(text);
  });
});
