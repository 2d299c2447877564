import { describe, expect, it } from "vitest";
import { parseCsv } from "./csv";

describe("parseCsv", () => {
  it.each([
    ["quoted comma, doubled quote and line feed", 'id,note\n1,"a, ""b""\nc"\n', [["id", "note"], ["1", 'a, "b"\nc']]],
    ["final line feed adds no record", "a,b\n1,2\n", [["a", "b"], ["1", "2"]]],
    ["no final line end", "a,b\n1,2", [["a", "b"], ["1", "2"]]],
    ["CR, LF and CRLF line ends", "a\r1\n2\r\n3", [["a"], ["1"], ["2"], ["3"]]],
    ["byte-order mark dropped", "\ufeffa,b\n", [["a", "b"]]],
    ["empty line inside is one empty field", "a\n\nb\n", [["a"], [""], ["b"]]],
    ["quote inside an unquoted field stays", 'ab"c,d\n', [['ab"c', "d"]]],
    ["trailing comma is an empty last field", "a,\n1,", [["a", ""], ["1", ""]]],
    ["closed empty quote at the end is a record", '""', [[""]]],
    ["leading space keeps the quote a character", ' "a"', [[' "a"']]],
    ["empty text", "", []],
  ])("%s", (_name, text, records) => {
    expect(parseCsv(text)).toEqual(records);
  });

  it.each([
    ['"a"b', "Unexpected text after CSV quote"],
    ['"a" ,b', "Unexpected text after CSV quote"],
    ['"abc', "Unterminated CSV quote"],
    ['a\n"b""', "Unterminated CSV quote"],
  ])("%j fails with %s", (text, message) => {
    expect(() => parseCsv(text)).toThrow(message);
  });
});
