import { UnbuiltDialog } from "../app/Unbuilt";
import type { Connection } from "../lib/connection";

export interface ConnectionArchiveDialogProps {
  mode: "import" | "export";
  onClose: () => void;
  connections: Connection[];
  /** After an import; the workspace reloads its connections. */
  onImported: () => void;
}

export function ConnectionArchiveDialog({ mode, onClose }: ConnectionArchiveDialogProps) {
  return (
    <UnbuiltDialog open onOpenChange={(open) => !open && onClose()} title={mode === "import" ? "Import connections" : "Export connections"} />
  );
}
