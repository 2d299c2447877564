import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { breakpointOf, floatingWidth, narrowWidth, sidebarHideMs, useShellLayout, type ShellLayout } from "./shellLayout";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root;
let layout: ShellLayout;

function Probe() {
  layout = useShellLayout();
  return null;
}

async function mountAt(width: number) {
  window.innerWidth = width;
  await act(async () => root.render(<Probe />));
}

const wait = (ms: number) => act(async () => vi.advanceTimersByTimeAsync(ms));

beforeEach(() => {
  vi.useFakeTimers();
  window.nativePlatform = undefined;
  root = createRoot(document.createElement("div"));
});

afterEach(async () => {
  await act(async () => root.unmount());
  vi.useRealTimers();
});

describe("breakpoints", () => {
  it.each([
    [1920, "wide", 260, 290],
    [1700, "wide", 260, 290],
    [1699, "default", 244, 265],
    [1201, "default", 244, 265],
    [1200, "compact", 220, 224],
    [981, "compact", 220, 224],
    [980, "floating", 205, 265],
    [701, "floating", 205, 265],
    [700, "narrow", 240, 265],
    [401, "narrow", 240, 265],
    [400, "tiny", 240, 265],
    [360, "tiny", 240, 265],
  ])("a %i px window is %s (sidebar %i px, inspector %i px)", (width, band, sidebar, inspector) => {
    const entry = breakpointOf(width);
    expect([entry.band, entry.sidebar, entry.inspector]).toEqual([band, sidebar, inspector]);
    expect(entry.sidebarFloats).toBe(width <= narrowWidth);
    expect(entry.inspectorFloats).toBe(width <= floatingWidth);
  });

  it("names the widths the page logic uses", () => {
    expect([narrowWidth, floatingWidth]).toEqual([700, 980]);
  });
});

describe("shell layout", () => {
  it("starts with the sidebar and inspector as wide as the window allows", async () => {
    for (const [width, sidebar, inspector] of [
      [1000, true, true],
      [900, true, false],
      [650, false, false],
    ] as const) {
      await mountAt(width);
      expect([layout.sidebarShown, layout.inspectorShown], `${width} px`).toEqual([sidebar, inspector]);
      await act(async () => root.unmount());
      root = createRoot(document.createElement("div"));
    }
  });

  it.each([
    [900, true],
    [700, false],
    [360, false],
  ])("inside the desktop shell a %i px window starts with the inspector shown: %s", async (width, shown) => {
    window.nativePlatform = "desktop";
    window.boundMethods = { TracedCall: vi.fn() } as never;
    await mountAt(width);
    expect(layout.inspectorShown).toBe(shown);
  });

  it("hides the narrow sidebar after a table opens unless a menu opened, and at once after a query tab", async () => {
    await mountAt(650);
    await act(async () => layout.toggleSidebar());
    expect(layout.sidebarShown).toBe(true);
    await act(async () => layout.tableOpened());
    await wait(sidebarHideMs - 1);
    expect(layout.sidebarShown).toBe(true);
    await wait(1);
    expect(layout.sidebarShown).toBe(false);

    await act(async () => layout.toggleSidebar());
    await act(async () => layout.tableOpened());
    await act(async () => layout.cancelSidebarHide());
    await wait(sidebarHideMs * 2);
    expect(layout.sidebarShown).toBe(true);

    await act(async () => layout.queryTabOpened());
    expect(layout.sidebarShown).toBe(false);
  });

  it("keeps a wide window's sidebar and follows the window across bands", async () => {
    await mountAt(1000);
    await act(async () => layout.tableOpened());
    await act(async () => layout.queryTabOpened());
    await wait(sidebarHideMs);
    expect(layout.sidebarShown).toBe(true);
    expect(layout.band.band).toBe("compact");
    window.innerWidth = 650;
    await act(async () => window.dispatchEvent(new Event("resize")));
    expect(layout.band.band).toBe("narrow");
  });

  it("closes the sidebar and the inspector as the window narrows to 700 px, and keeps what is asked for there", async () => {
    await mountAt(1000);
    expect([layout.sidebarShown, layout.inspectorShown]).toEqual([true, true]);
    const resize = async (width: number) => {
      window.innerWidth = width;
      await act(async () => window.dispatchEvent(new Event("resize")));
    };
    await resize(700);
    expect([layout.sidebarShown, layout.inspectorShown]).toEqual([false, false]);
    await act(async () => layout.toggleSidebar());
    await act(async () => layout.toggleInspector());
    await resize(360);
    expect([layout.sidebarShown, layout.inspectorShown]).toEqual([true, true]);
    await resize(1280);
    expect([layout.sidebarShown, layout.inspectorShown]).toEqual([true, true]);
  });
});
