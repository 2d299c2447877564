import { UnbuiltDialog } from "../app/Unbuilt";

export interface McpDialogProps {
  open: boolean;
  onOpenChange: (open: boolean) => void;
}

export function McpDialog({ open, onOpenChange }: McpDialogProps) {
  return <UnbuiltDialog open={open} onOpenChange={onOpenChange} title="AI agent access" />;
}
