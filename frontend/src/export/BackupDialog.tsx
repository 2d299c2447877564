import { UnbuiltDialog } from "../app/Unbuilt";
import type { Connection } from "../lib/connection";

export interface BackupDialogProps {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  connection: Connection;
}

export function BackupDialog({ open, onOpenChange }: BackupDialogProps) {
  return <UnbuiltDialog open={open} onOpenChange={onOpenChange} title="Back up database" />;
}
