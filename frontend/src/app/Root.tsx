import { lazy, Suspense } from "react";
import { UpdateNotice } from "../settings/UpdateNotice";
import { WorkspaceScreen } from "../workspace/WorkspaceScreen";

const Showcase = lazy(() => import("./Showcase").then((m) => ({ default: m.Showcase })));

export function Root() {
  if (window.location.hash === "#showcase") {
    return (
      <Suspense fallback={null}>
        <Showcase />
      </Suspense>
    );
  }
  return (
    <>
      <WorkspaceScreen />
      <UpdateNotice />
    </>
  );
}
