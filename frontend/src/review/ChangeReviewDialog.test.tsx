import { useState } from "react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { changesOf, StagedChangeStore, useStagedChanges, type StagedChange } from "../browser/stagedChanges";
import type { Statement } from "../lib/records";
import { deferred, installShell, type Handler } from "../workspace/testShell";
import { ChangeReviewDialog } from "./ChangeReviewDialog";
import { button, mount, run, useTestRoot } from "./testRoot";

useTestRoot();

const update = (key: string, table = "customers"): StagedChange => ({
  key,
  connectionId: "sample",
  kind: "update",
  schema: "main",
  table,
  original: { id: 1, name: "Ada" },
  values: { name: "Ann" },
});
const retype: StagedChange = { ...update("t"), kind: "column_type", original: { name: "name", type: "TEXT" }, values: { name: "VARCHAR(40)" } };

/** The statements the service writes for a batch: the type change rebuilds its table in two. */
function statementsOf(changes: StagedChange[]): Statement[] {
  return changes.flatMap((change) =>
    change.kind === "column_type"
      ? [
          { key: change.key, sql: `CREATE TABLE "x"`, preview: `CREATE TABLE "x";`, args: [] },
          { key: change.key, sql: `DROP TABLE "${change.table}"`, preview: `DROP TABLE "${change.table}";`, args: [] },
        ]
      : [{ key: change.key, sql: `UPDATE "main"."${change.table}" SET "name" = ?`, preview: `UPDATE "main"."${change.table}" SET "name" = 'Ann';`, args: ["Ann", null] }],
  );
}

interface Controls {
  open: (commit: boolean) => void;
  commitShortcut: () => void;
  executed: { keys: string[]; failure?: string }[];
  busy: boolean[];
  isOpen: () => boolean;
}

const controls = {} as Controls;

function Host({ store, editable }: { store: StagedChangeStore; editable: boolean }) {
  const all = useStagedChanges(store);
  const [open, setOpen] = useState(false);
  const [intent, setIntent] = useState(false);
  const [request, setRequest] = useState(0);
  controls.open = (commit) => {
    setIntent(commit);
    setOpen(true);
  };
  controls.commitShortcut = () => {
    setIntent(true);
    setOpen(true);
    setRequest((n) => n + 1);
  };
  controls.isOpen = () => open;
  return (
    <ChangeReviewDialog
      editable={editable}
      open={open}
      onOpenChange={setOpen}
      commitIntent={intent}
      commitRequest={request}
      changes={changesOf(all, "sample")}
      connectionId="sample"
      engine="sqlite"
      onDiscard={(key) => store.set((list) => list.filter((c) => c.key !== key))}
      onDiscardAll={() => store.set([])}
      onExecuted={(keys, failure) => {
        controls.executed.push({ keys, failure });
        store.committed(keys);
      }}
      onBusyChange={(busy) => controls.busy.push(busy)}
    />
  );
}

async function render(changes: StagedChange[], handlers: Record<string, Handler>, editable = true) {
  const shell = installShell({ previewChanges: (p) => statementsOf(p.changes as StagedChange[]), ...handlers });
  const store = new StagedChangeStore();
  store.set(changes);
  await mount(<Host store={store} editable={editable} />);
  return { shell, store };
}

const dialog = () => document.querySelector<HTMLElement>(".changes-dialog");
const commitButton = () => [...document.querySelectorAll<HTMLButtonElement>("button")].find((b) => b.textContent?.startsWith("Commit "))!;
const items = () =>
  [...document.querySelectorAll(".pending-item")].map((item) => ({
    label: item.querySelector(".change-kind")?.textContent,
    statements: [...item.querySelectorAll(".pending-statement .sql-preview")].map((pre) => pre.textContent),
  }));
const alert = () => dialog()?.querySelector(".error-box")?.textContent ?? "";

beforeEach(() => {
  controls.executed = [];
  controls.busy = [];
});

describe("preview", () => {
  it("shows every statement of a change, with its bound values", async () => {
    const { shell } = await render([update("a"), retype], {});
    await run(() => controls.open(false));
    expect(shell.called("previewChanges")).toHaveLength(1);
    expect(items()).toEqual([
      { label: "Update", statements: [`UPDATE "main"."customers" SET "name" = 'Ann';`] },
      { label: "Change type", statements: [`CREATE TABLE "x";`, `DROP TABLE "customers";`] },
    ]);
    const [first, second] = [...document.querySelectorAll(".pending-item")];
    expect(first.querySelector(".bound-values")?.textContent).toBe('[\n  "Ann",\n  null\n]');
    expect(second.querySelector(".bound-label")).toBeNull();
    expect(second.querySelector(".pending-snippet")?.textContent).toBe(`CREATE TABLE "x"; DROP TABLE "customers";`);
    expect(dialog()?.querySelector(".dialog-title")?.textContent).toBe("Pending changes2");
    expect(commitButton().textContent).toBe("Commit 2 changes");
    expect(commitButton().disabled).toBe(false);
  });

  it("opened without a commit request does not commit", async () => {
    const { shell } = await render([update("a")], { applyChanges: () => 1 });
    await run(() => controls.open(true));
    expect(shell.called("applyChanges")).toHaveLength(0);
    expect(controls.isOpen()).toBe(true);
  });

  it("a failed preview shows its message and disables the commit", async () => {
    await render([update("a")], { previewChanges: () => Promise.reject(new Error("customers: unknown column \"nme\"")) });
    await run(() => controls.open(false));
    expect(alert()).toBe('customers: unknown column "nme"');
    expect(commitButton().disabled).toBe(true);
    expect(items()[0].statements).toEqual([]);
    expect(document.querySelector(".pending-snippet")?.textContent).toBe("Preview unavailable");
  });

  it("previews again when the staged list changes and ignores the older answer", async () => {
    const slow = deferred<Statement[]>();
    let calls = 0;
    const { store } = await render([update("a"), update("b", "orders")], {
      previewChanges: (p) => (++calls === 1 ? slow.promise : statementsOf(p.changes as StagedChange[])),
    });
    await run(() => controls.open(false));
    expect(document.querySelector(".pending-snippet")?.textContent).toBe("Preparing SQL…");
    expect(commitButton().disabled).toBe(true);
    await run(() => store.set((list) => list.filter((c) => c.key !== "a")));
    await run(() => slow.resolve(statementsOf([update("a"), update("b", "orders")])));
    expect(items()).toEqual([{ label: "Update", statements: [`UPDATE "main"."orders" SET "name" = 'Ann';`] }]);
    expect(calls).toBe(2);
  });
});

describe("commit", () => {
  it("the commit shortcut commits once after its preview; a number closes and reports every key", async () => {
    const { shell } = await render([update("a"), update("b")], { applyChanges: () => 2 });
    await run(() => controls.commitShortcut());
    expect(shell.called("applyChanges").map((c) => c.payload.changes)).toEqual([[update("a"), update("b")]]);
    expect(shell.called("applyChanges")[0].payload.requestId).toMatch(/^[0-9a-f-]{36}$/);
    expect(controls.executed).toEqual([{ keys: ["a", "b"], failure: undefined }]);
    expect(controls.busy).toEqual([true, false]);
    expect(controls.isOpen()).toBe(false);
  });

  it("a failure keeps every change and the dialog open", async () => {
    const { store } = await render([update("a")], { applyChanges: () => Promise.reject(new Error("customers: expected one row, matched 0")) });
    await run(() => controls.commitShortcut());
    expect(controls.executed).toEqual([]);
    expect(store.changes).toHaveLength(1);
    expect(controls.isOpen()).toBe(true);
    expect(alert()).toBe("customers: expected one row, matched 0");
  });

  it.each([
    {
      name: "drops the changes before the failure and keeps the rest",
      answer: { affected: 1, completedKeys: ["a"], error: "duplicate key" },
      dropped: ["a"],
      left: ["t", "c"],
    },
    {
      name: "keeps a change whose statements ran only in part",
      answer: { affected: 2, completedKeys: ["a", "t"], error: "no such table" },
      dropped: ["a"],
      left: ["t", "c"],
    },
    {
      name: "drops nothing when the first statement failed",
      answer: { affected: 0, completedKeys: [], error: "locked" },
      dropped: [],
      left: ["a", "t", "c"],
    },
  ])("a partial commit $name", async ({ answer, dropped, left }) => {
    const { shell, store } = await render([update("a"), retype, update("c")], { applyChanges: () => answer });
    await run(() => controls.commitShortcut());
    expect(controls.executed).toEqual([{ keys: dropped, failure: answer.error }]);
    expect(store.changes.map((c) => c.key)).toEqual(left);
    expect(controls.isOpen()).toBe(true);
    expect(alert()).toBe(answer.error);
    // The remaining changes are previewed again, the failure still shown, and nothing more runs.
    expect(shell.called("previewChanges").at(-1)?.payload.changes).toEqual(store.changes);
    expect(items()).toHaveLength(left.length);
    expect(shell.called("applyChanges")).toHaveLength(1);
  });

  it("cannot be closed while committing, and a locked connection never commits", async () => {
    const slow = deferred<number>();
    const { shell } = await render([update("a")], { applyChanges: () => slow.promise });
    await run(() => controls.open(false));
    await run(() => commitButton().click());
    expect(document.querySelector('[aria-label="Close dialog"]')).toBeNull();
    expect((document.querySelector('[aria-label="Discard customers change"]') as HTMLButtonElement).disabled).toBe(true);
    await run(() => document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true })));
    expect(controls.isOpen()).toBe(true);
    await run(() => slow.resolve(1));
    expect(controls.isOpen()).toBe(false);
    expect(shell.called("applyChanges")).toHaveLength(1);
  });

  it("a connection that is not editable shows the preview but never commits", async () => {
    const { shell } = await render([update("a")], { applyChanges: vi.fn(() => 1) }, false);
    await run(() => controls.commitShortcut());
    expect(items()[0].statements).toHaveLength(1);
    expect(commitButton().disabled).toBe(true);
    expect(shell.called("applyChanges")).toHaveLength(0);
  });
});

describe("discarding", () => {
  it("discards one change or all, and shows the empty text", async () => {
    await render([update("a"), update("b", "orders")], {});
    await run(() => controls.open(false));
    await run(() => (document.querySelector('[aria-label="Discard orders change"]') as HTMLButtonElement).click());
    expect(items()).toHaveLength(1);
    await run(() => button("Discard all")!.click());
    expect(dialog()?.textContent).toContain("No pending changes.");
    expect(commitButton().disabled).toBe(true);
  });
});
