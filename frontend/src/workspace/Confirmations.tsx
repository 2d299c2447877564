import { DialogActions, DialogButton, DialogFrame } from "../ui";
import { closeWorkspaceText, discardText } from "./labels";

export function DiscardConfirm({ open, count, onKeep, onDiscard }: { open: boolean; count: number; onKeep: () => void; onDiscard: () => void }) {
  return (
    <DialogFrame
      open={open}
      onOpenChange={(next) => !next && onKeep()}
      title="Discard pending changes?"
      description={discardText(count)}
      className="small-dialog discard-dialog"
    >
      <DialogActions>
        <span className="spacer" />
        <DialogButton variant="outline" onClick={onKeep}>
          Keep changes
        </DialogButton>
        <DialogButton variant="destructive" onClick={onDiscard}>
          Discard changes
        </DialogButton>
      </DialogActions>
    </DialogFrame>
  );
}

export function CloseWorkspaceConfirm({ open, count, onKeep, onDiscard }: { open: boolean; count: number; onKeep: () => void; onDiscard: () => void }) {
  return (
    <DialogFrame open={open} onOpenChange={(next) => !next && onKeep()} title="Close workspace?" description={closeWorkspaceText(count)} className="small-dialog">
      <DialogActions>
        <span className="spacer" />
        <DialogButton variant="outline" onClick={onKeep}>
          Keep working
        </DialogButton>
        <DialogButton variant="destructive" onClick={onDiscard}>
          Discard and close
        </DialogButton>
      </DialogActions>
    </DialogFrame>
  );
}
