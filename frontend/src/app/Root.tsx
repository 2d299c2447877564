import { lazy, Suspense } from "react";
import { Placeholder } from "./Placeholder";

const Showcase = lazy(() => import("./Showcase").then((m) => ({ default: m.Showcase })));
const TableBrowserHarness = lazy(() =>
  import("./TableBrowserHarness").then((m) => ({ default: m.TableBrowserHarness })),
);

export function Root() {
  if (window.location.hash === "#showcase") {
    return (
      <Suspense fallback={null}>
        <Showcase />
      </Suspense>
    );
  }
  if (window.location.hash.startsWith("#table-browser")) {
    return (
      <Suspense fallback={null}>
        <TableBrowserHarness />
      </Suspense>
    );
  }
  return <Placeholder />;
}
