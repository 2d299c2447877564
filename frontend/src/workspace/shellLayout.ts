// The shell's layout flags: the window-width bands, the sidebar and the row inspector.
import { useCallback, useEffect, useRef, useState } from "react";
import { isDesktopShell } from "../lib/helpers";

/**
 * The width bands, widest first: a window belongs to the first band whose `from` it reaches. The
 * stylesheet's media queries use the same widths (max-width = the next wider band's `from` - 1).
 * In the "tiny" band the titlebar buttons are 40 px wide, so that its second row fits 360 px.
 */
export const breakpoints = [
  { band: "wide", from: 1700, sidebar: 260, inspector: 290, sidebarFloats: false, inspectorFloats: false },
  { band: "default", from: 1201, sidebar: 244, inspector: 265, sidebarFloats: false, inspectorFloats: false },
  { band: "compact", from: 981, sidebar: 220, inspector: 224, sidebarFloats: false, inspectorFloats: false },
  { band: "floating", from: 701, sidebar: 205, inspector: 265, sidebarFloats: false, inspectorFloats: true },
  { band: "narrow", from: 401, sidebar: 240, inspector: 265, sidebarFloats: true, inspectorFloats: true },
  { band: "tiny", from: 0, sidebar: 240, inspector: 265, sidebarFloats: true, inspectorFloats: true },
] as const;

export type Breakpoint = (typeof breakpoints)[number];
export type LayoutBand = Breakpoint["band"];

const widestOf = (band: LayoutBand) => (breakpoints[breakpoints.findIndex((entry) => entry.band === band) - 1]?.from ?? Infinity) - 1;

/** Windows this wide or narrower float the sidebar and hide it after a table or tab opens. */
export const narrowWidth = widestOf("narrow");
/** Windows this wide or narrower float the row inspector over the grid. */
export const floatingWidth = widestOf("floating");
export const sidebarHideMs = 350;

export function breakpointOf(width: number): Breakpoint {
  return breakpoints.find((entry) => width >= entry.from) ?? breakpoints[breakpoints.length - 1];
}

const windowBand = () => breakpointOf(window.innerWidth);

export interface ShellLayout {
  band: Breakpoint;
  sidebarShown: boolean;
  inspectorShown: boolean;
  toggleSidebar: () => void;
  hideSidebar: () => void;
  setInspectorShown: (shown: boolean) => void;
  toggleInspector: () => void;
  /** A table opened: a narrow window hides the sidebar a moment later. */
  tableOpened: () => void;
  /** A query tab opened: a narrow window hides the sidebar at once. */
  queryTabOpened: () => void;
  /** Keeps the sidebar (a row's context menu opened before the pending hide). */
  cancelSidebarHide: () => void;
}

export function useShellLayout(): ShellLayout {
  const [band, setBand] = useState(windowBand);
  const [sidebarShown, setSidebarShown] = useState(() => !windowBand().sidebarFloats);
  // At the narrow widths the inspector is a sheet over the whole table area: it waits to be asked for.
  const [inspectorShown, setInspectorShown] = useState(() => !windowBand().sidebarFloats && (isDesktopShell() || !windowBand().inspectorFloats));
  const hideTimer = useRef<ReturnType<typeof setTimeout>>(undefined);

  useEffect(() => {
    // A window narrowed to 700 px or less shows its data as one that started there: the floating
    // sidebar and the inspector sheet wait to be asked for.
    let floats = windowBand().sidebarFloats;
    const onResize = () => {
      const next = windowBand();
      if (next.sidebarFloats && !floats) {
        setSidebarShown(false);
        setInspectorShown(false);
      }
      floats = next.sidebarFloats;
      setBand(next);
    };
    window.addEventListener("resize", onResize);
    return () => {
      window.removeEventListener("resize", onResize);
      clearTimeout(hideTimer.current);
    };
  }, []);

  const cancelSidebarHide = useCallback(() => clearTimeout(hideTimer.current), []);
  const tableOpened = useCallback(() => {
    if (!windowBand().sidebarFloats) return;
    clearTimeout(hideTimer.current);
    hideTimer.current = setTimeout(() => setSidebarShown(false), sidebarHideMs);
  }, []);
  const queryTabOpened = useCallback(() => {
    if (windowBand().sidebarFloats) setSidebarShown(false);
  }, []);

  return {
    band,
    sidebarShown,
    inspectorShown,
    toggleSidebar: useCallback(() => setSidebarShown((shown) => !shown), []),
    hideSidebar: useCallback(() => setSidebarShown(false), []),
    setInspectorShown,
    toggleInspector: useCallback(() => setInspectorShown((shown) => !shown), []),
    tableOpened,
    queryTabOpened,
    cancelSidebarHide,
  };
}
