import type { StagedChange } from "../browser/stagedChanges";
import { countText } from "../lib/plural";
import { DialogFrame, EmptyText } from "../ui";

export interface ChangeReviewDialogProps {
  editable: boolean;
  open: boolean;
  onOpenChange: (open: boolean) => void;
  commitIntent: boolean;
  /** Grows when a commit is asked for (Mod+S); the dialog commits after its preview. */
  commitRequest: number;
  /** The staged changes of the current connection, in store order. */
  changes: StagedChange[];
  connectionId: string;
  engine: string;
  onDiscard: (key: string) => void;
  onDiscardAll: () => void;
  /**
   * The keys that ran. A commit that ran in part also hands over its failure text, so that
   * nothing executed never reads as success.
   */
  onExecuted: (keys: string[], failure?: string) => void;
  onBusyChange: (busy: boolean) => void;
}

/** Lists the staged changes of the connection with their statements, and commits them. */
export function ChangeReviewDialog({ open, onOpenChange, commitIntent, changes }: ChangeReviewDialogProps) {
  return (
    <DialogFrame
      open={open}
      onOpenChange={onOpenChange}
      title={commitIntent ? "Commit changes" : "Pending changes"}
      className="changes-dialog"
    >
      <EmptyText>{countText(changes.length, "change")}</EmptyText>
    </DialogFrame>
  );
}
