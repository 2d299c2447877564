import { afterEach, describe, expect, it, vi } from "vitest";
import {
  copyToClipboard,
  displayText,
  engineLabel,
  errorText,
  installRandomUuid,
  isDesktopPointer,
  isDesktopShell,
  isSqlEngine,
  quoteIdentifier,
  randomUuid,
  rowsAsJson,
  specialValue,
  sqlLiteral,
  tupleKey,
} from "./helpers";

const uuidPattern = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

afterEach(() => {
  delete window.boundMethods;
  delete window.nativePlatform;
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe("labels and engine kinds", () => {
  it.each([
    ["postgres", "PostgreSQL", true],
    ["mysql", "MySQL", true],
    ["sqlite", "SQLite", true],
    ["duckdb", "DuckDB", true],
    ["clickhouse", "ClickHouse", true],
    ["mongodb", "MongoDB", false],
    ["redis", "Redis", false],
    ["oracle", "oracle", true],
    ["toString", "toString", true],
  ])("%s", (engine, label, sql) => {
    expect(engineLabel(engine)).toBe(label);
    expect(isSqlEngine(engine)).toBe(sql);
  });

  it.each([
    [new Error("boom"), "boom"],
    [new TypeError("bad type"), "bad type"],
    ["plain text", "plain text"],
    [42, "42"],
    [null, "null"],
  ])("errorText(%o)", (value, text) => {
    expect(errorText(value)).toBe(text);
  });
});

describe("value text", () => {
  it.each<[string, unknown, string | undefined]>([
    ["default marker", { $tessaryValue: "default" }, "default"],
    ["now marker", { $tessaryValue: "now" }, "now"],
    ["unknown marker", { $tessaryValue: "later" }, undefined],
    ["marker with more keys", { $tessaryValue: "now", x: 1 }, undefined],
    ["list", ["now"], undefined],
    ["text", "now", undefined],
    ["null", null, undefined],
  ])("specialValue of %s", (_, value, kind) => {
    expect(specialValue(value)).toBe(kind);
  });

  it.each<[string, unknown, string]>([
    ["absent", undefined, "DEFAULT"],
    ["null", null, "NULL"],
    ["now marker", { $tessaryValue: "now" }, "NOW()"],
    ["default marker", { $tessaryValue: "default" }, "DEFAULT"],
    ["map", { b: 1, a: [true, null] }, '{"b":1,"a":[true,null]}'],
    ["list", [1, "x"], '[1,"x"]'],
    ["float", 0.1, "0.1"],
    ["large float", 1e21, "1e+21"],
    ["boolean", false, "false"],
    ["text", "it's", "it's"],
  ])("displayText of %s", (_, value, text) => {
    expect(displayText(value)).toBe(text);
  });

  it("rowsAsJson maps each column name to its position, indented by two spaces", () => {
    const text = rowsAsJson(
      [{ name: "id" }, { name: "name" }],
      [
        [1, "a"],
        [2, null],
      ],
    );
    expect(text).toBe('[\n  {\n    "id": 1,\n    "name": "a"\n  },\n  {\n    "id": 2,\n    "name": null\n  }\n]');
  });

  it("tupleKey is the compact JSON of its four values", () => {
    expect(tupleKey("c1", "public", "users", '{"id":1}')).toBe('["c1","public","users","{\\"id\\":1}"]');
    expect(tupleKey("a", "b", "c", "d")).not.toBe(tupleKey("a", "b", "cd", ""));
  });
});

describe("quoting for copy formats", () => {
  it.each([
    ["mysql", "we`ird", "`we``ird`"],
    ["mysql", "back\\slash", "`back\\slash`"],
    ["postgres", 'say "hi"', '"say ""hi"""'],
    ["postgres", "we`ird", '"we`ird"'],
    ["sqlite", "back\\slash", '"back\\slash"'],
    ["clickhouse", 'a\\"b', '"a\\\\""b"'],
    ["clickhouse", "trail\\", '"trail\\\\"'],
  ])("quoteIdentifier on %s of %s", (engine, name, quoted) => {
    expect(quoteIdentifier(name, engine)).toBe(quoted);
  });

  it.each<[string, unknown, string, string]>([
    ["absent", undefined, "postgres", "NULL"],
    ["null", null, "mysql", "NULL"],
    ["integer", 42, "postgres", "42"],
    ["float", -1.5, "sqlite", "-1.5"],
    ["true", true, "postgres", "TRUE"],
    ["false", false, "mysql", "FALSE"],
    ["quote", "it's", "postgres", "'it''s'"],
    ["backslash on sqlite", "a\\b", "sqlite", "'a\\b'"],
    ["backslash on mysql", "a\\'b", "mysql", "'a\\\\''b'"],
    // A crafted cell must not escape the string on engines where a backslash escapes.
    ["break-out attempt on clickhouse", "x\\'); DROP TABLE t; --", "clickhouse", "'x\\\\''); DROP TABLE t; --'"],
    ["trailing backslash on clickhouse", "end\\", "clickhouse", "'end\\\\'"],
    ["map", { a: "it's" }, "postgres", `'{"a":"it''s"}'`],
    ["now marker", { $tessaryValue: "now" }, "postgres", "'NOW()'"],
  ])("sqlLiteral of %s", (_, value, engine, literal) => {
    expect(sqlLiteral(value, engine)).toBe(literal);
  });
});

describe("copyToClipboard", () => {
  it("uses the shell's CopyText when the bridge exists and passes its failure on", async () => {
    const copy = vi.fn().mockResolvedValueOnce(undefined).mockRejectedValueOnce(new Error("clipboard unavailable"));
    window.boundMethods = { CopyText: copy } as unknown as NonNullable<typeof window.boundMethods>;
    const writeText = vi.fn();
    vi.stubGlobal("navigator", { ...navigator, clipboard: { writeText } });
    await copyToClipboard("hello");
    expect(copy).toHaveBeenCalledWith("hello");
    await expect(copyToClipboard("again")).rejects.toThrow("clipboard unavailable");
    expect(writeText).not.toHaveBeenCalled();
  });

  it("falls back to the browser's clipboard without the bridge", async () => {
    const writeText = vi.fn().mockResolvedValue(undefined);
    vi.stubGlobal("navigator", { ...navigator, clipboard: { writeText } });
    await copyToClipboard("text");
    expect(writeText).toHaveBeenCalledWith("text");
  });

  it.each([
    ["in the body", false, true, undefined],
    ["inside the open dialog", true, true, undefined],
    ["reporting a refused copy", false, false, "Copy unavailable. Select the text and copy it manually."],
  ])("copies through a hidden text area %s", async (_, withDialog, copied, failure) => {
    vi.stubGlobal("navigator", { ...navigator, clipboard: undefined });
    const dialog = document.createElement("div");
    dialog.setAttribute("role", "dialog");
    if (withDialog) document.body.appendChild(dialog);
    let seen: { parent: Element | null; value: string; opacity: string } | undefined;
    const exec = vi.fn(() => {
      const area = document.querySelector("textarea")!;
      seen = { parent: area.parentElement, value: area.value, opacity: area.style.opacity };
      return copied;
    });
    Object.defineProperty(document, "execCommand", { configurable: true, value: exec });
    const done = copyToClipboard("secret text");
    if (failure) await expect(done).rejects.toThrow(failure);
    else await done;
    expect(exec).toHaveBeenCalledWith("copy");
    expect(seen).toEqual({ parent: withDialog ? dialog : document.body, value: "secret text", opacity: "0" });
    expect(document.querySelector("textarea")).toBeNull();
    dialog.remove();
  });
});

describe("random ids", () => {
  it("randomUuid gives version-4 texts with and without the browser's own", () => {
    expect(randomUuid()).toMatch(uuidPattern);
    vi.stubGlobal("crypto", { getRandomValues: crypto.getRandomValues.bind(crypto) });
    const ids = new Set(Array.from({ length: 50 }, () => randomUuid()));
    for (const id of ids) expect(id).toMatch(uuidPattern);
    expect(ids.size).toBe(50);
  });

  it("installRandomUuid builds one from secure random bytes when the browser has none", () => {
    const getRandomValues = vi.fn((bytes: Uint8Array) => bytes.fill(0xff));
    const fake = { getRandomValues } as unknown as Crypto;
    vi.stubGlobal("crypto", fake);
    installRandomUuid();
    expect(fake.randomUUID()).toBe("ffffffff-ffff-4fff-bfff-ffffffffffff");
    expect(getRandomValues).toHaveBeenCalled();
  });
});

describe("platform tests", () => {
  it.each<[string, "mobile" | "mac" | "desktop" | undefined, string, string, number, boolean, boolean]>([
    ["linux shell", "desktop", "Mozilla/5.0 (X11; Linux x86_64)", "Linux x86_64", 0, true, true],
    ["mac shell", "mac", "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)", "MacIntel", 0, true, true],
    ["mobile shell", "mobile", "Mozilla/5.0 (X11; Linux x86_64)", "Linux", 0, false, false],
    ["plain browser", undefined, "Mozilla/5.0 (X11; Linux x86_64)", "Linux x86_64", 0, true, false],
    ["android browser", undefined, "Mozilla/5.0 (Linux; Android 14)", "Linux armv8l", 5, false, false],
    ["iPad posing as a Mac", undefined, "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15)", "MacIntel", 5, false, false],
  ])("%s", (_, platform, userAgent, navPlatform, touchPoints, pointer, shell) => {
    if (platform) window.nativePlatform = platform;
    vi.stubGlobal("navigator", { userAgent, platform: navPlatform, maxTouchPoints: touchPoints });
    expect(isDesktopPointer()).toBe(pointer);
    expect(isDesktopShell()).toBe(shell);
  });
});
