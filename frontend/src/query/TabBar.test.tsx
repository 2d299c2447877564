import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { TabDescriptor } from "./records";
import { TabBar } from "./TabBar";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root;
let container: HTMLDivElement;

const tab = (label: string, over: Partial<TabDescriptor> = {}): TabDescriptor => ({
  id: label,
  label,
  kind: "query",
  active: false,
  preview: false,
  dirty: false,
  onSelect: vi.fn(),
  onClose: vi.fn(),
  ...over,
});

async function render(tabs: TabDescriptor[], stripWidth: number, onNewTab = vi.fn()) {
  vi.spyOn(HTMLElement.prototype, "clientWidth", "get").mockImplementation(function (this: HTMLElement) {
    return this.classList.contains("tab-strip") ? stripWidth : 0;
  });
  await act(async () => root.render(<TabBar tabs={tabs} onNewTab={onNewTab} />));
  return onNewTab;
}

const shown = () => [...container.querySelectorAll(".workspace-tab")].map((el) => el.textContent);

beforeEach(() => {
  container = document.createElement("div");
  document.body.replaceChildren(container);
  root = createRoot(container);
});

afterEach(async () => {
  await act(async () => root.unmount());
  vi.restoreAllMocks();
});

describe("TabBar", () => {
  it("folds what does not fit into the overflow list and keeps the active last tab", async () => {
    const tabs = [
      tab("customers", { kind: "table", preview: true, dirty: true }),
      ...Array.from({ length: 8 }, (_, i) => tab(`SQL ${i + 1}`)),
      tab("SQL 9", { active: true }),
    ];
    await render(tabs, 450);
    expect(shown()).toEqual(["customers", "SQL 1", "SQL 9"]);
    const overflow = container.querySelector<HTMLSelectElement>('select[aria-label="More tabs"]')!;
    expect(overflow.parentElement?.title).toBe("7 more tabs");
    expect([...overflow.options].map((o) => [o.text, o.disabled])).toEqual([
      ["7 more tabs…", true],
      ...Array.from({ length: 7 }, (_, i) => [`SQL ${i + 2}`, false]),
    ]);
    await act(async () => {
      overflow.value = "SQL 5";
      overflow.dispatchEvent(new Event("change", { bubbles: true }));
    });
    expect(tabs[5].onSelect).toHaveBeenCalledTimes(1);
  });

  it("marks hidden dirty and preview tabs in the list", async () => {
    await render([tab("SQL 1", { active: true }), tab("orders", { kind: "table", preview: true, dirty: true })], 250);
    const options = [...container.querySelectorAll<HTMLOptionElement>('select[aria-label="More tabs"] option')].map((o) => o.text);
    expect(options).toEqual(["1 more tabs…", "● orders (preview)"]);
  });

  it("shows every tab without an overflow when they fit, with their widths and labels", async () => {
    const onNewTab = await render([tab("customers", { kind: "table", active: true }), tab("SQL 1")], 1000);
    expect(shown()).toEqual(["customers", "SQL 1"]);
    expect(container.querySelector('[aria-label="More tabs"]')).toBeNull();
    const widths = [...container.querySelectorAll<HTMLElement>(".workspace-tab")].map((el) => el.style.width);
    // Seven pixels a character where the page cannot measure text.
    expect(widths).toEqual(["133px", "105px"]);
    expect([...container.querySelectorAll(".workspace-tab-close")].map((el) => el.getAttribute("aria-label"))).toEqual(["Close customers tab", "Close SQL 1"]);
    expect(container.querySelector(".workspace-tab.active [aria-current]")?.textContent).toBe("customers");
    const strip = container.querySelector(".tab-strip")!;
    await act(async () => container.querySelector(".workspace-tab")!.dispatchEvent(new MouseEvent("dblclick", { bubbles: true })));
    expect(onNewTab).not.toHaveBeenCalled();
    await act(async () => strip.dispatchEvent(new MouseEvent("dblclick", { bubbles: true })));
    expect(onNewTab).toHaveBeenCalledTimes(1);
  });
});
