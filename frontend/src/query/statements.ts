// Where a script's statements begin and end, by the same rules the service splits a script with
// before it runs it: what the page sends as "the current statement" must be exactly one of the
// statements the service will find, for the connection's dialect (the engine id).

/** One statement of a script: [start, end) of its text, end being its ";" or the end of text. */
export interface StatementSpan {
  start: number;
  end: number;
  /** It holds something other than white space outside comments. */
  content: boolean;
  /** It ends at a ";" (else at the end of the text). */
  terminated: boolean;
}

export interface ScriptScan {
  spans: StatementSpan[];
  /** A quote, dollar quote, block comment or atomic body is still open at the end. */
  unterminated: boolean;
}

const isSpace = (c: string) => c === " " || c === "\t" || c === "\n" || c === "\v" || c === "\f" || c === "\r";
const isDigit = (c: string) => c >= "0" && c <= "9";
// Every non-ASCII character counts as a letter, as every byte of a multi-byte character does.
const isLetter = (c: string) => (c >= "a" && c <= "z") || (c >= "A" && c <= "Z") || c.charCodeAt(0) >= 0x80;
const isWordChar = (c: string) => isLetter(c) || isDigit(c) || c === "_" || c === "$";
// Only ASCII letters fold: "atomıc" is not ATOMIC.
const asciiUpper = (word: string) => word.replace(/[a-z]+/g, (part) => part.toUpperCase());

function trimSpace(text: string): string {
  let start = 0;
  let end = text.length;
  while (start < end && isSpace(text[start])) start++;
  while (end > start && isSpace(text[end - 1])) end--;
  return text.slice(start, end);
}

/** Whether backslashes escape inside the quote opened at sql[i]. */
function quoteEscapes(dialect: string, sql: string, i: number): boolean {
  switch (dialect) {
    case "mysql":
    case "clickhouse":
      return true;
    case "postgres":
    case "duckdb": {
      // E'...': the letter E standing alone right before a single quote (not the end of ELSE).
      const before = sql[i - 1];
      return sql[i] === "'" && (before === "E" || before === "e") && (i === 1 || !isWordChar(sql[i - 2]));
    }
    default:
      return false;
  }
}

/** The length of the dollar-quote tag at sql[i] ("$$" or "$tag$"), or 0 when none starts there. */
function dollarTagLength(sql: string, i: number): number {
  let j = i + 1;
  if (j < sql.length && sql[j] === "$") return 2;
  if (j >= sql.length || !(isLetter(sql[j]) || sql[j] === "_")) return 0;
  j++;
  while (j < sql.length && (isLetter(sql[j]) || isDigit(sql[j]) || sql[j] === "_")) j++;
  return j < sql.length && sql[j] === "$" ? j - i + 1 : 0;
}

/** Reads the script once and gives every statement's span, empty ones included. */
export function scanStatements(sql: string, dialect: string): ScriptScan {
  const n = sql.length;
  const spans: StatementSpan[] = [];
  let start = 0;
  let content = false;
  let close = ""; // closing character of the open quote
  let escapes = false;
  let tag = ""; // open dollar-quote tag, both signs included
  let lineComment = false;
  let blockDepth = 0;
  let atomicDepth = 0; // open BEGIN ATOMIC bodies and CASE expressions inside them
  let prevBegin = false;

  let i = 0;
  while (i < n) {
    const c = sql[i];
    const next = i + 1 < n ? sql[i + 1] : "";
    if (lineComment) {
      if (c === "\n") lineComment = false;
      i++;
      continue;
    }
    if (blockDepth > 0) {
      if (c === "/" && next === "*") {
        blockDepth++;
        i += 2;
      } else if (c === "*" && next === "/") {
        blockDepth--;
        i += 2;
      } else {
        i++;
      }
      continue;
    }
    if (tag) {
      if (sql.startsWith(tag, i)) {
        i += tag.length;
        tag = "";
      } else {
        i++;
      }
      continue;
    }
    if (close) {
      if (escapes && c === "\\") {
        i = Math.min(i + 2, n);
      } else if (c === close) {
        if (next === close) {
          i += 2;
        } else {
          close = "";
          i++;
        }
      } else {
        i++;
      }
      continue;
    }

    if (c === "-" && next === "-") {
      lineComment = true;
      i += 2;
      continue;
    }
    if (c === "#" && dialect === "mysql") {
      lineComment = true;
      i++;
      continue;
    }
    if (c === "/" && next === "*") {
      blockDepth = 1;
      i += 2;
      continue;
    }
    if (c === "'" || c === '"' || c === "`") {
      close = c;
      escapes = quoteEscapes(dialect, sql, i);
      content = true;
      i++;
      continue;
    }
    if (c === "[" && dialect === "sqlite") {
      close = "]";
      escapes = false;
      content = true;
      i++;
      continue;
    }
    if (dialect === "postgres") {
      if (c === "$") {
        const length = dollarTagLength(sql, i);
        if (length) {
          tag = sql.slice(i, i + length);
          content = true;
          i += length;
          continue;
        }
      } else if (isLetter(c) || c === "_") {
        let j = i + 1;
        while (j < n && isWordChar(sql[j])) j++;
        const word = asciiUpper(sql.slice(i, j));
        if (prevBegin && word === "ATOMIC") atomicDepth++;
        else if (atomicDepth > 0 && word === "CASE") atomicDepth++;
        else if (atomicDepth > 0 && word === "END") atomicDepth--;
        prevBegin = word === "BEGIN";
        content = true;
        i = j;
        continue;
      }
    }
    if (c === ";" && atomicDepth === 0) {
      spans.push({ start, end: i, content, terminated: true });
      start = i + 1;
      content = false;
      prevBegin = false;
      i++;
      continue;
    }
    if (!isSpace(c)) content = true;
    i++;
  }
  spans.push({ start, end: n, content, terminated: false });
  return { spans, unterminated: close !== "" || tag !== "" || blockDepth > 0 || atomicDepth > 0 };
}

/** The statements the service runs for this script, each trimmed; fails as the service does. */
export function splitStatements(sql: string, dialect: string): string[] {
  const scan = scanStatements(sql, dialect);
  if (scan.unterminated) throw new Error("unterminated SQL string or comment");
  const out = scan.spans.filter((span) => span.content).map((span) => trimSpace(sql.slice(span.start, span.end)));
  if (out.length === 0) throw new Error("enter a SQL statement");
  return out;
}

/**
 * The text to run: the selection when there is one; otherwise the statement under the cursor
 * through its ";" (a cursor right on the ";" still belongs to it), or the text after the last ";".
 */
export function statementAtCursor(text: string, selectionStart: number, selectionEnd: number, dialect: string): string {
  if (selectionStart !== selectionEnd) return text.slice(Math.min(selectionStart, selectionEnd), Math.max(selectionStart, selectionEnd));
  for (const span of scanStatements(text, dialect).spans) {
    if (!span.terminated) return text.slice(span.start);
    if (selectionStart <= span.end) return text.slice(span.start, span.end + 1);
  }
  return "";
}
