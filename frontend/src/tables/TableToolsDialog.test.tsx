import { StrictMode } from "react";
import { describe, expect, it, vi } from "vitest";
import type { Connection } from "../lib/connection";
import { button, byLabel, mount, run, settle, typeInto, useTestRoot } from "../review/testRoot";
import { installShell, type Handler } from "../workspace/testShell";
import { TableToolsDialog, type TableTool } from "./TableToolsDialog";
import { importLimitBytes } from "./tableTools";

useTestRoot();

const info = {
  columns: [
    { name: "id", type: "integer", nullable: false, primary: true },
    { name: "name", type: "text", nullable: true, primary: false },
  ],
  creation: 'CREATE TABLE "main"."items" (id INTEGER PRIMARY KEY, name TEXT);',
  references: [{ column: "owner", table: "people", schema: "main", target: "id" }],
};

async function open(tool: Partial<TableTool>, handlers: Record<string, Handler> = {}, driver = "sqlite") {
  const shell = installShell({ tableInfo: () => info, ...handlers });
  const connection: Connection = { id: "c1", name: "Local", driver };
  const props = { onClose: vi.fn(), onOpenQuery: vi.fn(), onCopy: vi.fn() };
  await mount(
    <StrictMode>
      <TableToolsDialog tool={{ action: "overview", table: "items", isView: false, ...tool }} connection={connection} schema="main" tables={[]} {...props} />
    </StrictMode>,
  );
  return { shell, ...props };
}

function choose(file: File) {
  const input = byLabel<HTMLInputElement>("Import file")!;
  Object.defineProperty(input, "files", { value: [file], configurable: true });
  input.dispatchEvent(new Event("change", { bubbles: true }));
}

describe("TableToolsDialog", () => {
  it.each([
    ["drop", false, 'DROP TABLE "main"."items";'],
    ["drop", true, 'DROP VIEW "main"."items";'],
    ["truncate", false, 'DELETE FROM "main"."items";'],
  ])("%s (view %s) opens one reviewed tab under StrictMode and closes", async (action, isView, sql) => {
    const { onOpenQuery, onClose, shell } = await open({ action, isView });
    expect(onOpenQuery.mock.calls).toEqual([[sql, true]]);
    expect(onClose).toHaveBeenCalledTimes(1);
    expect(shell.called("tableInfo")).toHaveLength(0);
  });

  it("copies the creation text once it loaded", async () => {
    const { onCopy, onClose, shell } = await open({ action: "creation" });
    expect(onCopy.mock.calls).toEqual([[info.creation]]);
    expect(onClose).toHaveBeenCalledTimes(1);
    expect(shell.called("tableInfo")[0].payload).toEqual({ id: "c1", schema: "main", table: "items", page: 0, pageSize: 100 });
  });

  it("shows the overview and the relationships", async () => {
    await open({ action: "overview" });
    expect(document.querySelector(".table-tools-summary")?.textContent).toBe("2 columns · 1 primary key columns · 1 foreign key columns");
    expect(document.querySelector(".table-tools-creation")?.textContent).toBe(info.creation);
  });

  it("keeps a failed load in the dialog", async () => {
    const { onClose } = await open({ action: "creation" }, {
      tableInfo: () => {
        throw new Error("no such table: items");
      },
    });
    expect(document.querySelector('[role="alert"]')?.textContent).toBe("no such table: items");
    expect(onClose).not.toHaveBeenCalled();
  });

  it("opens clone SQL for review with the trimmed name, refusing a blank one", async () => {
    const { onOpenQuery } = await open({ action: "clone" });
    const name = byLabel<HTMLInputElement>("New object name")!;
    expect(name.value).toBe("items_copy");
    await run(() => typeInto(name, "  "));
    expect(button("Open SQL for review")?.disabled).toBe(true);
    await run(() => typeInto(name, " copy2 "));
    await run(() => button("Open SQL for review")!.click());
    expect(onOpenQuery.mock.calls).toEqual([['CREATE TABLE "main"."copy2" AS SELECT * FROM "main"."items";', true, { runWhole: true }]]);
  });

  it("imports a CSV file into INSERT statements", async () => {
    const { onOpenQuery, onClose } = await open({ action: "importCSV" });
    await run(() => choose(new File(["id,name\n1,a\n"], "rows.csv")));
    await settle();
    expect(onOpenQuery.mock.calls).toEqual([[`INSERT INTO "main"."items" ("id", "name") VALUES ('1', 'a');`, true, { runWhole: true }]]);
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it("refuses files above 32 MiB and shows import failures", async () => {
    const { onOpenQuery, onClose } = await open({ action: "importJSON" });
    const big = new File(["[]"], "big.json");
    Object.defineProperty(big, "size", { value: importLimitBytes + 1 });
    await run(() => choose(big));
    expect(document.querySelector('[role="alert"]')?.textContent).toBe("The file is too large to import (maximum 32 MB)");
    await run(() => choose(new File(['{"id": 1}'], "one.json")));
    await settle();
    expect(document.querySelector('[role="alert"]')?.textContent).toBe("Expected a JSON array of row objects");
    // The failed file stays named beside the button.
    expect(document.querySelector(".import-file-name")?.textContent).toBe("one.json");
    expect(document.querySelector(".import-file-button")?.textContent).toBe("Choose another file…");
    expect(onOpenQuery).not.toHaveBeenCalled();
    expect(onClose).not.toHaveBeenCalled();
  });
});
