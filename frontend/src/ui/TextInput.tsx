import type { InputHTMLAttributes, Ref, SelectHTMLAttributes } from "react";
import { cn } from "./cn";

export interface TextInputProps extends InputHTMLAttributes<HTMLInputElement> {
  ref?: Ref<HTMLInputElement>;
}

export function TextInput({ className, type = "text", ...props }: TextInputProps) {
  return (
    <input
      type={type}
      data-slot="input"
      className={cn(
        "h-9 w-full min-w-0 rounded-md border border-border bg-background px-3 py-1 text-sm shadow-xs outline-none",
        "placeholder:text-[#7a7a7a] focus-visible:border-primary focus-visible:ring-2 focus-visible:ring-primary/30",
        "disabled:cursor-default disabled:opacity-50",
        className,
      )}
      {...props}
    />
  );
}

export interface SelectListProps extends SelectHTMLAttributes<HTMLSelectElement> {
  ref?: Ref<HTMLSelectElement>;
}

/** The native selection list; its look comes from the stylesheet's select rule. */
export function SelectList(props: SelectListProps) {
  return <select {...props} />;
}
