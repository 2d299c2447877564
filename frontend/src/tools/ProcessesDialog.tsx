import { UnbuiltDialog } from "../app/Unbuilt";
import type { Connection } from "../lib/connection";

export interface ProcessesDialogProps {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  connection: Connection;
}

/** Running operations of the application or the server, with cancel. */
export function ProcessesDialog({ open, onOpenChange }: ProcessesDialogProps) {
  return <UnbuiltDialog open={open} onOpenChange={onOpenChange} title="Processes" />;
}
