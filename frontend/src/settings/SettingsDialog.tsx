import { UnbuiltDialog } from "../app/Unbuilt";

export interface SettingsDialogProps {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  /** Given while a connection is open: closes the settings and opens the stash tool. */
  onViewStash?: () => void;
}

export function SettingsDialog({ open, onOpenChange }: SettingsDialogProps) {
  return <UnbuiltDialog open={open} onOpenChange={onOpenChange} title="Settings" />;
}
