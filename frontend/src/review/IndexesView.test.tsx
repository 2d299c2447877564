import { useState } from "react";
import { beforeEach, describe, expect, it } from "vitest";
import type { StagedChange } from "../browser/stagedChanges";
import type { Connection } from "../lib/connection";
import type { Column, Index, IndexCatalog } from "../lib/records";
import { installShell, type Handler } from "../workspace/testShell";
import { CreateIndexDialog } from "./CreateIndexDialog";
import { IndexesView } from "./IndexesView";
import { button, byLabel, mount, run, typeInto as type, useTestRoot } from "./testRoot";

useTestRoot();

const pg: Connection = { id: "pg", name: "Shop", driver: "postgres", database: "shop" };
const index = (over: Partial<Index>): Index => ({
  name: "",
  columns: [],
  unique: false,
  primary: false,
  type: "btree",
  definition: "",
  protectedReason: "",
  note: "",
  ...over,
});
const catalog: IndexCatalog = {
  canCreate: true,
  note: "",
  indexes: [
    index({ name: "orders_pkey", columns: ["id"], unique: true, primary: true, protectedReason: "Owned by a table constraint" }),
    index({ name: "orders_code_key", columns: ["code"], unique: true, protectedReason: "Owned by a table constraint" }),
    index({ name: "orders_status_idx", columns: ["status"], definition: "CREATE INDEX orders_status_idx ON public.orders USING btree (status)" }),
  ],
};
const columns: Column[] = ["id", "code", "status", "total"].map((name) => ({ name, type: "text", nullable: true, primary: name === "id" }));
const retype: StagedChange = {
  key: "t",
  connectionId: "pg",
  schema: "public",
  table: "orders",
  kind: "column_type",
  original: { name: "total", type: "text" },
  values: { name: "numeric" },
};

const staged: StagedChange[][] = [];

function Host({ initial, editable }: { initial: StagedChange[]; editable: boolean }) {
  const [changes, setChanges] = useState(initial);
  staged.push(changes);
  return (
    <IndexesView
      connection={pg}
      schema="public"
      table="orders"
      columns={columns}
      changes={changes}
      editable={editable}
      refresh={0}
      onStage={(change) => setChanges((list) => [...list, change])}
      onDiscard={(key) => setChanges((list) => list.filter((c) => c.key !== key))}
    />
  );
}

async function render(handlers: Record<string, Handler> = {}, initial: StagedChange[] = [], editable = true) {
  const shell = installShell({ indexes: () => catalog, previewChanges: () => [], ...handlers });
  await mount(<Host initial={initial} editable={editable} />);
  return shell;
}

const last = () => staged.at(-1) ?? [];
const rows = () => [...document.querySelectorAll(".index-row")].map((row) => row.querySelector(".index-summary, summary")?.textContent);

beforeEach(() => {
  staged.length = 0;
});

describe("catalog", () => {
  it("lists the indexes; only an unprotected, non-primary one can be dropped", async () => {
    const shell = await render();
    expect(shell.called("indexes").map((c) => c.payload)).toEqual([{ id: "pg", schema: "public", table: "orders" }]);
    expect(document.querySelector(".indexes-heading")?.textContent).toContain("3 indexes");
    expect(rows()).toEqual(["orders_pkeyPrimary keyid", "orders_code_keyUniquecode", "orders_status_idxbtreestatus"]);
    expect(byLabel("Drop index orders_pkey")).toBeNull();
    expect(byLabel("Drop index orders_code_key")).toBeNull();
    expect(byLabel<HTMLButtonElement>("Drop index orders_status_idx")?.disabled).toBe(false);
    expect(document.querySelector(".indexes-view")?.textContent).toContain("Owned by a table constraint. Manage the constraint in the SQL editor.");
  });

  it("a failed load offers Retry, which loads again", async () => {
    let calls = 0;
    await render({ indexes: () => (++calls === 1 ? Promise.reject(new Error("permission denied for table orders")) : catalog) });
    expect(document.querySelector('[role="alert"]')?.textContent).toContain("permission denied for table orders");
    await run(() => button("Retry")!.click());
    expect(rows()).toHaveLength(3);
    expect(document.querySelector('[role="alert"]')).toBeNull();
  });

  it.each([
    { name: "a staged column type change", initial: [retype], editable: true, text: "Commit or discard table and column changes before changing indexes." },
    { name: "a locked connection", initial: [], editable: false, text: "Enable editing to manage indexes." },
  ])("$name blocks every index action", async ({ initial, editable, text }) => {
    await render({}, initial, editable);
    expect(button("Create index")?.disabled).toBe(true);
    expect(byLabel<HTMLButtonElement>("Drop index orders_status_idx")?.disabled).toBe(true);
    expect(document.querySelector(".indexes-view")?.textContent).toContain(text);
  });
});

describe("staging", () => {
  it("a drop is staged after its one-change preview and can be undone", async () => {
    const shell = await render();
    await run(() => byLabel<HTMLButtonElement>("Drop index orders_status_idx")!.click());
    const [change] = shell.called("previewChanges")[0].payload.changes as StagedChange[];
    expect(change).toMatchObject({ connectionId: "pg", schema: "public", table: "orders", kind: "drop_index", values: {} });
    expect(change.original).toEqual({ name: "orders_status_idx", index: catalog.indexes[2] });
    expect(last()).toEqual([change]);
    expect(document.querySelector(".index-row.pending")?.textContent).toContain("Drop staged");
    await run(() => byLabel<HTMLButtonElement>("Undo index change orders_status_idx")!.click());
    expect(last()).toEqual([]);
  });

  it("a drop the service refuses shows its message and stages nothing", async () => {
    await render({ previewChanges: () => Promise.reject(new Error("index changed; refresh the indexes before committing")) });
    await run(() => byLabel<HTMLButtonElement>("Drop index orders_status_idx")!.click());
    expect(document.querySelector('[role="alert"]')?.textContent).toBe("index changed; refresh the indexes before committing");
    expect(last()).toEqual([]);
    expect(rows()).toHaveLength(3);
  });

  it("the create dialog proposes a name from the columns, refuses a taken one and stages the index", async () => {
    const shell = await render();
    await run(() => button("Create index")!.click());
    const name = () => byLabel<HTMLInputElement>("Index name")!;
    const stage = () => button("Stage index")!;
    expect(name().placeholder).toBe("orders_id_idx");
    await run(() => button("Add column")!.click());
    expect(name().placeholder).toBe("orders_id_code_idx");
    expect([...byLabel<HTMLSelectElement>("Index column 2")!.options].map((o) => o.value)).toEqual(["code", "status", "total"]);
    await run(() => type(name(), " orders_status_idx "));
    expect(document.querySelector(".index-name-taken")?.textContent).toBe("An index with this name already exists or is staged.");
    expect(stage().disabled).toBe(true);
    await run(() => type(name(), ""));
    await run(() => stage().click());
    const [change] = shell.called("previewChanges")[0].payload.changes as StagedChange[];
    expect(change).toMatchObject({ kind: "create_index", original: {} });
    expect(change.values).toEqual({ name: "orders_id_code_idx", columns: ["id", "code"], unique: false, type: "minmax", granularity: 1 });
    expect(document.querySelector(".index-create-dialog")).toBeNull();
    expect(rows()).toContain("orders_id_code_idxCreate stagedid, code");

    // The staged name is taken now too.
    await run(() => button("Create index")!.click());
    await run(() => button("Add column")!.click());
    expect(stage().disabled).toBe(true);
  });

  it("a creation the service refuses stays in the dialog with the message", async () => {
    await render({ previewChanges: () => Promise.reject(new Error("PostgreSQL index names must fit in 63 bytes")) });
    await run(() => button("Create index")!.click());
    await run(() => button("Stage index")!.click());
    expect(document.querySelector(".index-create-dialog .error-box")?.textContent).toBe("PostgreSQL index names must fit in 63 bytes");
    expect(last()).toEqual([]);
  });
});

describe("create dialog on ClickHouse", () => {
  it("offers the skipping-index type and granularity instead of uniqueness", async () => {
    const stagedValues: unknown[] = [];
    installShell({});
    await mount(
      <CreateIndexDialog
        engine="clickhouse"
        table="events"
        columns={columns}
        taken={[]}
        disabled={false}
        onClose={() => undefined}
        onStage={async (values) => void stagedValues.push(values)}
      />,
    );
    expect(document.querySelector(".dialog-description")?.textContent).toBe("events · Data-skipping index");
    expect(document.querySelector(".index-unique")).toBeNull();
    const kinds = byLabel<HTMLSelectElement>("Index type")!;
    expect([...kinds.options].map((o) => [o.value, o.textContent])).toEqual([
      ["minmax", "Min / max"],
      ["set(100)", "Set (100 values)"],
      ["bloom_filter(0.01)", "Bloom filter (1%)"],
    ]);
    await run(() => {
      kinds.value = "set(100)";
      kinds.dispatchEvent(new Event("change", { bubbles: true }));
      type(byLabel<HTMLInputElement>("Index granularity")!, "4");
    });
    await run(() => button("Stage index")!.click());
    expect(stagedValues).toEqual([{ name: "events_id_idx", columns: ["id"], unique: false, type: "set(100)", granularity: 4 }]);
  });
});
