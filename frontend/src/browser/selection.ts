// Row selection by display-row id, so that staged inserts appearing or leaving above a row do
// not move the selection onto another row.

export interface RowSelection {
  selected?: string;
  rows: string[];
  anchor?: string;
}

export const noSelection: RowSelection = { rows: [] };

/** Selects display row `index` of `ids`; extend selects the range from the anchor. */
export function selectRow(
  current: RowSelection,
  ids: readonly string[],
  index: number,
  extend: boolean,
  keepIfSelected: boolean,
): RowSelection {
  const id = ids[index];
  if (id === undefined) return current;
  if (keepIfSelected && current.rows.includes(id)) return { ...current, selected: id };
  if (!extend) return { selected: id, rows: [id], anchor: id };
  const anchor = current.anchor !== undefined && ids.includes(current.anchor) ? current.anchor : id;
  const from = ids.indexOf(anchor);
  const [low, high] = from <= index ? [from, index] : [index, from];
  return { selected: id, rows: ids.slice(low, high + 1), anchor };
}

/** The display indexes of the selection, leaving out rows that are gone. */
export function selectedIndexes(selection: RowSelection, ids: readonly string[]): { row?: number; rows: number[] } {
  const at = new Map(ids.map((id, i) => [id, i]));
  const row = selection.selected === undefined ? undefined : at.get(selection.selected);
  const rows = selection.rows.map((id) => at.get(id)).filter((i): i is number => i !== undefined);
  return { row, rows };
}
