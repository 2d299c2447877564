import { act, useState } from "react";
import { describe, expect, it } from "vitest";
import { stageStructure } from "../browser/edits";
import type { StagedChange } from "../browser/stagedChanges";
import type { Column } from "../lib/records";
import { StructureView } from "./StructureView";
import { mount, typeInto, useTestRoot } from "./testRoot";

useTestRoot();

const columns: Column[] = [
  { name: "id", type: "INTEGER", nullable: false, primary: true, default: null },
  { name: "plan", type: "TEXT", nullable: true, primary: false, default: "'Pro'" },
];

let staged: StagedChange[] = [];

function Host({ driver, editable = true }: { driver: string; editable?: boolean }) {
  const [changes, setChanges] = useState<StagedChange[]>([]);
  staged = changes;
  return (
    <StructureView
      connection={{ id: "c", name: "C", driver }}
      table="customers"
      columns={columns}
      changes={changes}
      editable={editable}
      onStage={(kind, column, text) => setChanges((list) => stageStructure(list, { connectionId: "c", schema: "main", table: "customers" }, kind, column, text))}
    />
  );
}

async function render(driver: string, editable = true) {
  await mount(<Host driver={driver} editable={editable} />);
}

const field = (label: string) => document.querySelector<HTMLInputElement>(`[aria-label="${label}"]`)!;

async function stage(label: string, text: string) {
  await act(async () => {
    const input = field(label);
    input.focus();
    typeInto(input, text);
  });
  await act(async () => field(label).blur());
}

describe("structure view", () => {
  it("shows a staged rename in place, marks the row, and drops it when the old name is typed back", async () => {
    await render("postgres");
    await stage("Rename column plan", "tier");
    expect(staged.map((c) => [c.kind, c.original, c.values])).toEqual([["rename_column", { name: "plan", type: "TEXT" }, { name: "tier" }]]);
    expect(field("Rename column plan").value).toBe("tier");
    const rows = [...document.querySelectorAll("tbody tr")];
    expect(rows.map((row) => row.classList.contains("structure-changed"))).toEqual([false, true]);
    expect(rows[1].textContent).toContain("'Pro'");
    expect(rows[0].textContent).toContain("—");
    await stage("Rename column plan", "plan");
    expect(staged).toEqual([]);
  });

  it.each([
    { driver: "sqlite", editable: true, name: false, rename: false, type: true, note: "SQLite column type changes require a table-rebuild migration." },
    { driver: "postgres", editable: true, name: false, rename: false, type: false, note: "Type conversions can fail if existing values are incompatible." },
    { driver: "postgres", editable: false, name: true, rename: true, type: true, note: "Type conversions can fail" },
    { driver: "redis", editable: true, name: true, rename: true, type: true, note: "Redis keys have no table schema." },
  ])("$driver (editable $editable) disables name $name, rename $rename, type $type", async ({ driver, editable, name, rename, type, note }) => {
    await render(driver, editable);
    expect(field("Table name").disabled).toBe(name);
    expect(field("Rename column id").disabled).toBe(rename);
    expect(field("Type of id").disabled).toBe(type);
    expect(document.querySelector(".structure-view")?.textContent).toContain(note);
  });

  it("names a MongoDB collection and counts its document fields", async () => {
    await render("mongodb");
    expect(field("Collection name").disabled).toBe(false);
    expect(document.querySelector(".structure-count")?.textContent).toBe("2 document fields");
  });
});
