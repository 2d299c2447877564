import { memo } from "react";
import { writeJson } from "../lib/json";

export type JsonToken = { kind: "key" | "string" | "literal" | "number" | "plain"; text: string };

const tokenPattern = /("(?:[^"\\]|\\.)*")(\s*:)?|\b(?:true|false|null)\b|-?\d+(?:\.\d+)?(?:[eE][+-]?\d+)?/g;

/** Splits JSON text into coloured tokens; anything unrecognised stays plain. */
export function jsonTokens(text: string): JsonToken[] {
  const tokens: JsonToken[] = [];
  let last = 0;
  for (const match of text.matchAll(tokenPattern)) {
    const at = match.index ?? 0;
    if (at > last) tokens.push({ kind: "plain", text: text.slice(last, at) });
    if (match[1] !== undefined) {
      if (match[2] !== undefined) {
        tokens.push({ kind: "key", text: match[1] });
        tokens.push({ kind: "plain", text: match[2] });
      } else {
        tokens.push({ kind: "string", text: match[1] });
      }
    } else if (/^(true|false|null)$/.test(match[0])) {
      tokens.push({ kind: "literal", text: match[0] });
    } else {
      tokens.push({ kind: "number", text: match[0] });
    }
    last = at + match[0].length;
  }
  if (last < text.length) tokens.push({ kind: "plain", text: text.slice(last) });
  return tokens;
}

/** One line of coloured JSON; the text is only ever rendered as text. */
export const JsonValue = memo(function JsonValue({ value }: { value: unknown }) {
  const text = typeof value === "string" ? value : writeJson(value);
  return (
    <span className="json-value">
      {jsonTokens(text).map((token, i) =>
        token.kind === "plain" ? (
          token.text
        ) : (
          <span key={i} className={`json-${token.kind}`}>
            {token.text}
          </span>
        ),
      )}
    </span>
  );
});
