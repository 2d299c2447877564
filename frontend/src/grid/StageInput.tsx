import { useEffect, useRef, useState } from "react";

export interface StageInputProps {
  value: string;
  label: string;
  disabled?: boolean;
  onStage: (text: string) => void;
}

/** A field that stages its trimmed text on blur when it differs from the value; Escape restores it. */
export function StageInput({ value, label, disabled, onStage }: StageInputProps) {
  const [text, setText] = useState(value);
  const skipStage = useRef(false);
  useEffect(() => setText(value), [value]);
  return (
    <input
      className="stage-input"
      aria-label={label}
      value={text}
      disabled={disabled}
      onChange={(e) => setText(e.target.value)}
      onKeyDown={(e) => {
        if (e.key === "Enter") {
          e.preventDefault();
          e.currentTarget.blur();
        } else if (e.key === "Escape") {
          e.preventDefault();
          skipStage.current = true;
          setText(value);
          e.currentTarget.blur();
        }
      }}
      onBlur={() => {
        if (skipStage.current) {
          skipStage.current = false;
          return;
        }
        if (text.trim() !== "" && text !== value) onStage(text.trim());
      }}
    />
  );
}
