import { describe, expect, it } from "vitest";
import { layoutTabs, tabWidth } from "./tabLayout";

describe("tabWidth", () => {
  it.each([
    ["a one-letter label", "A", 6, 92],
    ["a 40-character label is cut", "x".repeat(40), 280, 230],
    ["a measured width is rounded up", "orders", 33.2, 104],
    ["seven pixels a character when unmeasured", "customers", undefined, 133],
  ])("%s", (_, label, measured, want) => {
    expect(tabWidth(label, measured)).toBe(want);
  });
});

describe("layoutTabs", () => {
  const ten = Array.from({ length: 10 }, () => 100);
  it.each([
    // 10 × 104 = 1040 fits in 1072 less the new button's 32.
    ["all fit: nothing overflows", ten, 0, 1072, [0, 1, 2, 3, 4, 5, 6, 7, 8, 9]],
    ["one pixel less: the overflow control takes its room too", ten, 0, 1071, [0, 1, 2, 3, 4, 5, 6, 7, 8]],
    ["a narrow strip keeps the active last tab", ten, 9, 400, [0, 1, 9]],
    ["the active tab in the middle", ten, 5, 300, [0, 5]],
    ["later narrower tabs still fill the room", [200, 200, 92, 92], 0, 420, [0, 2]],
    ["no active tab", ten, -1, 300, [0, 1]],
    ["an active tab wider than the room is not placed first", [230, 100, 100], 0, 250, [1]],
  ])("%s", (_, widths, active, strip, want) => {
    expect([...layoutTabs(widths, active, strip)].sort((a, b) => a - b)).toEqual(want);
  });
});
