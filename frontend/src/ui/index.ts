export { Button, DialogButton, type ButtonProps, type ButtonSize, type ButtonVariant } from "./Button";
export { DialogActions, DialogFrame, type DialogFrameProps } from "./DialogFrame";
export { SelectList, TextInput } from "./TextInput";
export {
  ContextMenu,
  ContextMenuContent,
  ContextMenuItem,
  ContextMenuSeparator,
  ContextMenuSub,
  ContextMenuSubContent,
  ContextMenuSubTrigger,
  ContextMenuTrigger,
} from "./ContextMenu";
export { ConfirmSql, EmptyText, ErrorBox, LineError, Toast, toastMs, useToast } from "./Notices";
export { cn } from "./cn";
