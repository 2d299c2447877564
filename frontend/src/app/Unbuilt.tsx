import { DialogFrame, EmptyText } from "../ui";

/** The frame of a workspace dialog whose content is not part of this build yet. */
export function UnbuiltDialog({ open, onOpenChange, title }: { open: boolean; onOpenChange: (open: boolean) => void; title: string }) {
  return (
    <DialogFrame open={open} onOpenChange={onOpenChange} title={title} className="small-dialog">
      <EmptyText>Not available in this build.</EmptyText>
    </DialogFrame>
  );
}
