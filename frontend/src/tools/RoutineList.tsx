import type { Connection } from "../lib/connection";

export interface RoutineListProps {
  connection: Connection;
  schema: string;
  editable: boolean;
  /** Reported while the routine editor holds unsaved text. */
  onDirtyChange: (dirty: boolean) => void;
}

/** The schema's routines in the sidebar, with their editor. */
export function RoutineList(_props: RoutineListProps) {
  return null;
}
