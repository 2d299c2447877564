// How many tabs the strip shows: widths from the labels, the active tab kept visible.

export const minTabWidth = 92;
export const maxTabWidth = 230;
/** Room of the "New SQL query" button, and of the overflow control when it shows. */
export const newButtonRoom = 32;
export const overflowRoom = 36;
export const tabGap = 4;

/** A tab's width from its label's measured width (seven pixels a character when unmeasured). */
export function tabWidth(label: string, measured?: number): number {
  const text = Math.ceil(measured ?? label.length * 7);
  return Math.min(maxTabWidth, Math.max(minTabWidth, text + 70));
}

/** The indexes of the tabs placed in a strip this wide: the active one first, then in order what fits. */
export function layoutTabs(widths: readonly number[], active: number, stripWidth: number): Set<number> {
  const allFit = widths.reduce((sum, width) => sum + width + tabGap, 0) <= stripWidth - newButtonRoom;
  if (allFit) return new Set(widths.keys());
  const room = stripWidth - newButtonRoom - overflowRoom;
  const placed = new Set<number>();
  let used = 0;
  if (active >= 0 && widths[active] <= room) {
    placed.add(active);
    used = widths[active] + tabGap;
  }
  widths.forEach((width, i) => {
    if (placed.has(i) || used + width + tabGap > room) return;
    placed.add(i);
    used += width + tabGap;
  });
  return placed;
}
