import { lazy, Suspense } from "react";
import { Placeholder } from "./Placeholder";

const Showcase = lazy(() => import("./Showcase").then((m) => ({ default: m.Showcase })));

export function Root() {
  if (window.location.hash === "#showcase") {
    return (
      <Suspense fallback={null}>
        <Showcase />
      </Suspense>
    );
  }
  return <Placeholder />;
}
