// The page's own JSON reading and writing for service answers and payloads. JSON.parse turns every
// number into a double; this reader keeps the text of each number that a double cannot give back
// as written (long decimals, 64-bit integers), and writing puts that text back unchanged.

/** A number kept as its decimal text, because a double would change it. */
export class NumberText {
  constructor(readonly text: string) {}
  toString(): string {
    return this.text;
  }
  /** Keys and comparisons made with JSON.stringify see the text. */
  toJSON(): string {
    return this.text;
  }
}

/** A byte string; on the wire {"$tessaryBytes": lower-case hex}, shown as \x and the hex. */
export class ByteString {
  readonly hex: string;
  constructor(hex: string) {
    this.hex = hex.toLowerCase();
  }
  toString(): string {
    return `\\x${this.hex}`;
  }
  toJSON(): Record<string, string> {
    return { [bytesKey]: this.hex };
  }
}

const bytesKey = "$tessaryBytes";
const hexBytes = /^(?:[0-9a-fA-F]{2})*$/;

/** The bytes of a \x hex text ("\x48656c6c6f"), or nothing for any other text. */
export function bytesFromText(text: string): ByteString | undefined {
  if (!text.startsWith("\\x")) return undefined;
  const hex = text.slice(2);
  return hexBytes.test(hex) ? new ByteString(hex) : undefined;
}

/** The value of a number's JSON text: a double when it gives the text back, else the text. */
function numberValue(text: string): number | NumberText {
  const n = Number(text);
  if (String(n) === text && (!Number.isInteger(n) || Number.isSafeInteger(n))) return n;
  return new NumberText(text);
}

class Reader {
  private at = 0;
  constructor(private readonly text: string) {}

  fail(what: string): never {
    throw new SyntaxError(`${what} at position ${this.at} of the JSON text`);
  }

  space(): void {
    const t = this.text;
    while (this.at < t.length) {
      const c = t.charCodeAt(this.at);
      if (c !== 0x20 && c !== 0x09 && c !== 0x0a && c !== 0x0d) break;
      this.at++;
    }
  }

  document(): unknown {
    const value = this.value();
    this.space();
    if (this.at < this.text.length) this.fail("Unexpected text after the value");
    return value;
  }

  value(): unknown {
    this.space();
    const c = this.text[this.at];
    if (c === "{") return this.object();
    if (c === "[") return this.array();
    if (c === '"') return this.string();
    if (c === "-" || (c >= "0" && c <= "9")) return this.number();
    for (const [word, value] of [
      ["true", true],
      ["false", false],
      ["null", null],
    ] as const) {
      if (this.text.startsWith(word, this.at)) {
        this.at += word.length;
        return value;
      }
    }
    return this.fail(c === undefined ? "Unexpected end" : "Unexpected character");
  }

  object(): unknown {
    this.at++;
    const out: Record<string, unknown> = {};
    this.space();
    if (this.text[this.at] === "}") {
      this.at++;
      return out;
    }
    for (;;) {
      this.space();
      if (this.text[this.at] !== '"') this.fail("Expected a key");
      const key = this.string();
      this.space();
      if (this.text[this.at] !== ":") this.fail("Expected ':'");
      this.at++;
      // Defined as an own property, so that a key such as "__proto__" stays a plain key.
      Object.defineProperty(out, key, { value: this.value(), enumerable: true, writable: true, configurable: true });
      this.space();
      const c = this.text[this.at++];
      if (c === "}") break;
      if (c !== ",") this.fail("Expected ',' or '}'");
    }
    const keys = Object.keys(out);
    if (keys.length === 1 && keys[0] === bytesKey && typeof out[bytesKey] === "string" && hexBytes.test(out[bytesKey])) {
      return new ByteString(out[bytesKey]);
    }
    return out;
  }

  array(): unknown[] {
    this.at++;
    const out: unknown[] = [];
    this.space();
    if (this.text[this.at] === "]") {
      this.at++;
      return out;
    }
    for (;;) {
      out.push(this.value());
      this.space();
      const c = this.text[this.at++];
      if (c === "]") return out;
      if (c !== ",") this.fail("Expected ',' or ']'");
    }
  }

  string(): string {
    const t = this.text;
    let out = "";
    let from = ++this.at;
    for (;;) {
      if (this.at >= t.length) this.fail("Unterminated string");
      const c = t.charCodeAt(this.at);
      if (c === 0x22) break;
      if (c < 0x20) this.fail("Bad control character in string");
      if (c !== 0x5c) {
        this.at++;
        continue;
      }
      out += t.slice(from, this.at);
      const e = t[this.at + 1];
      const simple: Record<string, string> = { '"': '"', "\\": "\\", "/": "/", b: "\b", f: "\f", n: "\n", r: "\r", t: "\t" };
      if (e !== undefined && Object.hasOwn(simple, e)) {
        out += simple[e];
        this.at += 2;
      } else if (e === "u" && /^[0-9a-fA-F]{4}$/.test(t.slice(this.at + 2, this.at + 6))) {
        out += String.fromCharCode(parseInt(t.slice(this.at + 2, this.at + 6), 16));
        this.at += 6;
      } else {
        this.fail("Bad escape in string");
      }
      from = this.at;
    }
    out += t.slice(from, this.at);
    this.at++;
    return out;
  }

  number(): number | NumberText {
    const match = /-?(?:0|[1-9][0-9]*)(?:\.[0-9]+)?(?:[eE][+-]?[0-9]+)?/y;
    match.lastIndex = this.at;
    const found = match.exec(this.text);
    if (!found) return this.fail("Bad number");
    this.at += found[0].length;
    return numberValue(found[0]);
  }
}

/** Reads a JSON text as JSON.parse does, except for the numbers it keeps as text and byte strings. */
export function readJson(text: string): unknown {
  return new Reader(text).document();
}

function write(value: unknown, indent: string, depth: string, bytesAsText: boolean): string | undefined {
  if (value === null) return "null";
  if (value instanceof NumberText) return value.text;
  if (value instanceof ByteString) return bytesAsText ? JSON.stringify(value.toString()) : `{"${bytesKey}":"${value.hex}"}`;
  switch (typeof value) {
    case "number":
      return Number.isFinite(value) ? String(value) : "null";
    case "bigint":
      return value.toString();
    case "string":
    case "boolean":
      return JSON.stringify(value);
    case "object":
      break;
    default:
      return undefined;
  }
  const inner = depth + indent;
  const open = indent ? `\n${inner}` : "";
  const close = indent ? `\n${depth}` : "";
  const join = indent ? `,\n${inner}` : ",";
  if (Array.isArray(value)) {
    if (!value.length) return "[]";
    const items = value.map((item) => write(item, indent, inner, bytesAsText) ?? "null");
    return `[${open}${items.join(join)}${close}]`;
  }
  const items: string[] = [];
  for (const [key, item] of Object.entries(value as Record<string, unknown>)) {
    const text = write(item, indent, inner, bytesAsText);
    if (text !== undefined) items.push(`${JSON.stringify(key)}:${indent ? " " : ""}${text}`);
  }
  if (!items.length) return "{}";
  return `{${open}${items.join(join)}${close}}`;
}

export interface WriteOptions {
  /** Spaces of indentation; none gives compact text. */
  indent?: number;
  /** Writes byte strings as their \x text (for people) instead of the wire object. */
  bytesAsText?: boolean;
}

/** Writes a value as JSON.stringify does, with kept number text written back as it was read. */
export function writeJson(value: unknown, options: WriteOptions = {}): string {
  return write(value, " ".repeat(options.indent ?? 0), "", options.bytesAsText ?? false) ?? "null";
}
