import { useEffect, useLayoutEffect, useState, type ComponentType } from "react";

// Dialogs asked to open whose module is still loading; what waits for them runs once none is.
let loading = 0;
let waiting: (() => void)[] = [];

function settled() {
  loading -= 1;
  if (loading > 0) return;
  // The next task: a dialog's portal reaches the document in the render after its own.
  setTimeout(() => {
    if (loading > 0) return;
    const now = waiting;
    waiting = [];
    for (const run of now) run();
  }, 0);
}

/** Runs `then` at once, or, while a dialog asked to open is still loading, once it is shown. */
export function afterDialogsShown(then: () => void): boolean {
  if (loading === 0 && waiting.length === 0) {
    then();
    return true;
  }
  waiting.push(then);
  return false;
}

export interface LazyDialog<P> {
  (props: P): React.ReactNode;
  /** Loads the module without showing anything; the page calls it once it is idle. */
  prefetch: () => Promise<unknown>;
}

/**
 * A dialog whose module loads apart from the page's main script: rendered once loaded, and
 * nothing until then. While it is asked to open and not loaded, `afterDialogsShown` holds back.
 */
export function lazyDialog<P extends object>(load: () => Promise<ComponentType<P>>, isOpen: (props: P) => boolean): LazyDialog<P> {
  let component: ComponentType<P> | undefined;
  let pending: Promise<ComponentType<P>> | undefined;
  const fetch = () =>
    (pending ??= load().then(
      (loaded) => (component = loaded),
      (err: unknown) => {
        pending = undefined; // the next open tries again
        throw err;
      },
    ));

  function Lazy(props: P) {
    const [Loaded, setLoaded] = useState<ComponentType<P> | undefined>(() => component);
    const [failed, setFailed] = useState(false);
    const open = isOpen(props);
    const held = open && !Loaded && !failed;
    useLayoutEffect(() => {
      if (!held) return;
      loading += 1;
      let live = true;
      fetch().then(
        (loaded) => live && setLoaded(() => loaded),
        (err: unknown) => {
          console.error(err);
          if (live) setFailed(true);
        },
      );
      return () => {
        live = false;
        settled();
      };
    }, [held]);
    useEffect(() => {
      if (!open) setFailed(false);
    }, [open]);
    return Loaded ? <Loaded {...props} /> : null;
  }
  const lazy = Lazy as LazyDialog<P>;
  lazy.prefetch = () => fetch().catch(() => undefined);
  return lazy;
}
