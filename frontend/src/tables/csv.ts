// CSV reading for the table imports: quotes only at a field's start, a doubled quote inside
// quotes, CR, LF and CRLF line ends, and no empty record from a final line end.

const quote = 0x22;
const comma = 0x2c;
const lf = 0x0a;
const cr = 0x0d;

/** The records of a CSV text, each a list of field texts. */
export function parseCsv(text: string): string[][] {
  const n = text.length;
  const records: string[][] = [];
  let record: string[] = [];
  let i = text.charCodeAt(0) === 0xfeff ? 1 : 0;
  // Set after a separator: a field has begun even when no character follows.
  let open = false;
  while (i < n) {
    let value: string;
    let c = text.charCodeAt(i);
    if (c === quote) {
      value = "";
      let from = i + 1;
      for (;;) {
        const at = text.indexOf('"', from);
        if (at < 0) throw new Error("Unterminated CSV quote");
        if (text.charCodeAt(at + 1) === quote) {
          value += text.slice(from, at + 1);
          from = at + 2;
          continue;
        }
        value += text.slice(from, at);
        i = at + 1;
        break;
      }
      c = i < n ? text.charCodeAt(i) : -1;
      if (c !== -1 && c !== comma && c !== lf && c !== cr) throw new Error("Unexpected text after CSV quote");
    } else {
      const start = i;
      while (c !== comma && c !== lf && c !== cr) {
        if (++i === n) break;
        c = text.charCodeAt(i);
      }
      value = text.slice(start, i);
      if (i === n) c = -1;
    }
    record.push(value);
    open = false;
    if (c === comma) {
      open = true;
      i++;
      continue;
    }
    // A line end or the end of the text closes the record.
    records.push(record);
    record = [];
    if (c === cr && text.charCodeAt(i + 1) === lf) i += 2;
    else i++;
  }
  if (open) {
    record.push("");
    records.push(record);
  }
  return records;
}
