import { DialogActions, DialogButton, DialogFrame } from "../ui";
import { closeWorkspaceText, discardText } from "./labels";

interface ConfirmProps {
  open: boolean;
  count: number;
  onKeep: () => void;
  onDiscard: () => void;
}

function Confirm(props: ConfirmProps & { title: string; text: string; keep: string; discard: string; className: string }) {
  return (
    <DialogFrame open={props.open} onOpenChange={(next) => !next && props.onKeep()} title={props.title} description={props.text} className={props.className}>
      <DialogActions>
        <span className="spacer" />
        <DialogButton variant="outline" onClick={props.onKeep}>
          {props.keep}
        </DialogButton>
        <DialogButton variant="destructive" onClick={props.onDiscard}>
          {props.discard}
        </DialogButton>
      </DialogActions>
    </DialogFrame>
  );
}

export function DiscardConfirm(props: ConfirmProps) {
  return (
    <Confirm
      {...props}
      title="Discard pending changes?"
      text={discardText(props.count)}
      keep="Keep changes"
      discard="Discard changes"
      className="small-dialog discard-dialog"
    />
  );
}

export function CloseWorkspaceConfirm(props: ConfirmProps) {
  return (
    <Confirm
      {...props}
      title="Close workspace?"
      text={closeWorkspaceText(props.count)}
      keep="Keep working"
      discard="Discard and close"
      className="small-dialog"
    />
  );
}
