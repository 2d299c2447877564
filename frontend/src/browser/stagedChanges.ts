// Staged edits of every connection in one list, with undo over earlier lists.
import { useSyncExternalStore } from "react";
import type { Change } from "../lib/records";

export interface StagedChange extends Change {
  connectionId: string;
}

export const undoDepth = 100;

type Listener = () => void;

export class StagedChangeStore {
  private current: StagedChange[] = [];
  private history: StagedChange[][] = [];
  private listeners = new Set<Listener>();

  /** The current list; a new array whenever it changes. */
  get changes(): StagedChange[] {
    return this.current;
  }

  /** Replaces the list; an unchanged list adds no undo step. */
  set(next: StagedChange[] | ((current: StagedChange[]) => StagedChange[])): void {
    const list = typeof next === "function" ? next(this.current) : next;
    if (JSON.stringify(list) === JSON.stringify(this.current)) return;
    this.history.push(this.current);
    if (this.history.length > undoDepth) this.history.shift();
    this.current = list;
    this.emit();
  }

  /** Goes back one step; false when there is nothing to undo. */
  undo(): boolean {
    const previous = this.history.pop();
    if (!previous) return false;
    this.current = previous;
    this.emit();
    return true;
  }

  /** Drops executed changes everywhere, history included, so undo never brings them back. */
  committed(keys: readonly string[]): void {
    if (!keys.length) return;
    const done = new Set(keys);
    const keep = (list: StagedChange[]) => list.filter((change) => !done.has(change.key));
    this.history = this.history.map(keep);
    const next = keep(this.current);
    if (next.length === this.current.length) return;
    this.current = next;
    this.emit();
  }

  subscribe = (listener: Listener): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  snapshot = (): StagedChange[] => this.current;

  private emit(): void {
    for (const listener of [...this.listeners]) listener();
  }
}

/** The store's current list, re-rendering on every change. */
export function useStagedChanges(store: StagedChangeStore): StagedChange[] {
  return useSyncExternalStore(store.subscribe, store.snapshot, store.snapshot);
}

export function changesOf(changes: readonly StagedChange[], connectionId: string): StagedChange[] {
  return changes.filter((change) => change.connectionId === connectionId);
}
