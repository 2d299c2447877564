import { UpdateNotice } from "../settings/UpdateNotice";
import { WorkspaceScreen } from "../workspace/WorkspaceScreen";

export function Root() {
  return (
    <>
      <WorkspaceScreen />
      <UpdateNotice />
    </>
  );
}
