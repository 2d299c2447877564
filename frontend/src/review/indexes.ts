// The rules of the index view: when index changes may be staged, names, and the staged records.
import type { StagedChange } from "../browser/stagedChanges";
import { randomUuid } from "../lib/helpers";
import type { Index, IndexCatalog } from "../lib/records";

export const structureKinds = new Set<string>(["rename_table", "rename_column", "column_type"]);

/** Table or column changes are staged: indexes wait until those are committed or discarded. */
export function structureStaged(tableChanges: readonly StagedChange[]): boolean {
  return tableChanges.some((change) => structureKinds.has(change.kind));
}

export function indexChangesAllowed(editable: boolean, catalog: IndexCatalog | undefined, tableChanges: readonly StagedChange[], busy: boolean): boolean {
  return editable && Boolean(catalog?.canCreate) && !structureStaged(tableChanges) && !busy;
}

export function proposedIndexName(table: string, columns: readonly string[]): string {
  return `${table}_${columns.join("_")}_idx`;
}

/** The index a staged change is about. */
export function stagedIndexName(change: StagedChange): string {
  const source = change.kind === "create_index" ? change.values : change.original;
  return typeof source.name === "string" ? source.name : "";
}

/** The names a new index may not take: the listed indexes and the staged creations. */
export function takenIndexNames(catalog: IndexCatalog | undefined, tableChanges: readonly StagedChange[]): string[] {
  return [
    ...(catalog?.indexes ?? []).map((index) => index.name),
    ...tableChanges.filter((change) => change.kind === "create_index").map(stagedIndexName),
  ];
}

export function indexKindText(index: Index): string {
  if (index.primary) return "Primary key";
  if (index.unique) return "Unique";
  return index.type;
}

export function indexCountText(count: number): string {
  return `${count} ${count === 1 ? "index" : "indexes"}`;
}

export interface IndexScope {
  connectionId: string;
  schema: string;
  table: string;
}

export function listedIndexChange(scope: IndexScope, kind: "drop_index" | "materialize_index", index: Index): StagedChange {
  return { key: randomUuid(), ...scope, kind, original: { name: index.name, index }, values: {} };
}

export interface NewIndex {
  name: string;
  columns: string[];
  unique: boolean;
  type: string;
  granularity: number;
}

export function createIndexChange(scope: IndexScope, values: NewIndex): StagedChange {
  return { key: randomUuid(), ...scope, kind: "create_index", original: {}, values: { ...values } };
}

export const skippingIndexTypes = [
  { value: "minmax", label: "Min / max" },
  { value: "set(100)", label: "Set (100 values)" },
  { value: "bloom_filter(0.01)", label: "Bloom filter (1%)" },
];
