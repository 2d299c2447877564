import { describe, expect, it } from "vitest";
import { displayText, rowsAsJson, sqlLiteral } from "./helpers";
import { ByteString, NumberText, bytesFromText, readJson, writeJson } from "./json";

describe("readJson", () => {
  it.each([
    ["1234567890.12345678901234567890", new NumberText("1234567890.12345678901234567890")],
    ["9223372036854775807", new NumberText("9223372036854775807")],
    ["-9223372036854775808", new NumberText("-9223372036854775808")],
    ["9007199254740993", new NumberText("9007199254740993")],
    ["9007199254740991", 9007199254740991],
    ["1.50", new NumberText("1.50")],
    ["-0", new NumberText("-0")],
    ["1e400", new NumberText("1e400")],
    ["0.1", 0.1],
    ["-42", -42],
    ["1.5e-7", 1.5e-7],
    ["1E3", new NumberText("1E3")],
  ])("keeps %s as a double only when the double gives the text back", (text, want) => {
    expect(readJson(text)).toEqual(want);
  });

  it("reads documents as JSON.parse does, byte objects as bytes", () => {
    const text = '{"a":[1,"x\\u00e9\\n",true,null,{}],"__proto__":{"b":2},"bin":{"$tessaryBytes":"00FF10"},"two":{"$tessaryBytes":"00","k":1}}';
    const read = readJson(text) as Record<string, unknown>;
    expect(read.a).toEqual([1, "xé\n", true, null, {}]);
    expect(Object.keys(read)).toEqual(["a", "__proto__", "bin", "two"]);
    expect(read.bin).toEqual(new ByteString("00ff10"));
    expect(read.two).toEqual({ $tessaryBytes: "00", k: 1 });
  });

  it.each(["", "{", "[1,]", '{"a" 1}', "01", "1.", '"\\x"', "tru", "1 2", '"a\tb"'])("refuses %j", (text) => {
    expect(() => readJson(text)).toThrow(SyntaxError);
  });
});

describe("writeJson", () => {
  it("writes kept number text and bytes back as they were read", () => {
    const text = '{"n":1234567890.12345678901234567890,"big":[9223372036854775807,-0],"b":{"$tessaryBytes":"48656c6c6f"},"s":"q\\"","x":0.5}';
    expect(writeJson(readJson(text))).toBe(text);
  });

  it("indents like JSON.stringify and leaves out what it leaves out", () => {
    const value = { a: [1, { b: undefined, c: "d" }], e: [], f: {}, g: undefined, h: NaN };
    expect(writeJson(value, { indent: 2 })).toBe(JSON.stringify(value, null, 2));
    expect(writeJson(new ByteString("00"), { bytesAsText: true })).toBe('"\\\\x00"');
  });
});

describe("values the service keeps exact", () => {
  const exact = new NumberText("1234567890.12345678901234567890");
  const bytes = new ByteString("00ff10");

  it("show and copy their exact text", () => {
    expect(displayText(exact)).toBe("1234567890.12345678901234567890");
    expect(displayText(bytes)).toBe("\\x00ff10");
    expect(displayText({ n: exact })).toBe('{"n":1234567890.12345678901234567890}');
    expect(rowsAsJson([{ name: "n" }, { name: "b" }], [[exact, bytes]])).toBe(
      '[\n  {\n    "n": 1234567890.12345678901234567890,\n    "b": "\\\\x00ff10"\n  }\n]',
    );
  });

  it.each([
    ["postgres", exact, "1234567890.12345678901234567890"],
    ["postgres", bytes, "'\\x00ff10'"],
    ["sqlite", bytes, "X'00ff10'"],
    ["mysql", bytes, "X'00ff10'"],
    ["duckdb", bytes, "from_hex('00ff10')"],
    ["clickhouse", bytes, "unhex('00ff10')"],
  ])("write %s literals", (engine, value, want) => {
    expect(sqlLiteral(value, engine)).toBe(want);
  });

  it("reads \\x text as bytes only when it is whole bytes", () => {
    expect(bytesFromText("\\x48656C6c6f")).toEqual(new ByteString("48656c6c6f"));
    expect(bytesFromText("\\x")).toEqual(new ByteString(""));
    for (const text of ["\\x0", "\\xzz", "48656c", "x00"]) expect(bytesFromText(text)).toBeUndefined();
  });
});
