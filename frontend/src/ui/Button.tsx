import type { ButtonHTMLAttributes, Ref } from "react";
import { cn } from "./cn";

export type ButtonVariant = "default" | "outline" | "ghost" | "destructive";
export type ButtonSize = "default" | "sm" | "icon";

const variantClass: Record<ButtonVariant, string> = {
  default: "bg-primary text-primary-foreground",
  outline: "border border-border",
  ghost: "",
  destructive: "bg-destructive text-white",
};

const sizeClass: Record<ButtonSize, string> = {
  default: "h-8 px-3 py-2 text-sm",
  sm: "h-7 px-2 text-xs",
  icon: "size-8 text-sm",
};

export interface ButtonProps extends ButtonHTMLAttributes<HTMLButtonElement> {
  variant?: ButtonVariant;
  size?: ButtonSize;
  ref?: Ref<HTMLButtonElement>;
}

export function Button({ variant = "default", size = "default", className, ...props }: ButtonProps) {
  return (
    <button
      data-slot="button"
      data-variant={variant}
      data-size={size}
      className={cn(
        "inline-flex shrink-0 cursor-pointer items-center justify-center gap-2 whitespace-nowrap rounded-md font-medium",
        "transition-[background-color,border-color] duration-[120ms]",
        "disabled:pointer-events-none disabled:cursor-default disabled:opacity-45",
        "outline-none focus-visible:outline-2 focus-visible:outline-offset-2 focus-visible:outline-primary focus-visible:ring-2 focus-visible:ring-primary",
        "[&_svg]:pointer-events-none [&_svg]:size-4 [&_svg]:shrink-0",
        variantClass[variant],
        sizeClass[size],
        className,
      )}
      {...props}
    />
  );
}

export function DialogButton({ className, type = "button", ...props }: ButtonProps) {
  return <Button type={type} data-dialog-button="" className={cn("dialog-button", className)} {...props} />;
}
