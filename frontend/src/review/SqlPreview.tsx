import { cn } from "../ui";
import { sqlTokens } from "./review";

/** A statement as preformatted text with its quoted texts, keywords and numbers marked. */
export function SqlPreview({ text, className }: { text: string; className?: string }) {
  return (
    <pre className={cn("sql-preview", className)}>
      {sqlTokens(text).map((token, index) => (
        <span key={index} className={token.className}>
          {token.text}
        </span>
      ))}
    </pre>
  );
}
