import { describe, expect, it, vi } from "vitest";
import type { Connection } from "../lib/connection";
import { byLabel, mount, run, typeInto, useTestRoot } from "../review/testRoot";
import { installShell, type Handler } from "../workspace/testShell";
import { ConnectionArchiveDialog } from "./ConnectionArchiveDialog";
import { ConnectionManager } from "./ConnectionManager";

useTestRoot();

// The seven engines as the registry lists them, sorted by display name.
const drivers = [
  { id: "clickhouse", name: "ClickHouse", defaultPort: 9000, capabilities: { sql: true } },
  { id: "duckdb", name: "DuckDB", defaultPort: 0, capabilities: { sql: true, local: true } },
  { id: "mongodb", name: "MongoDB", defaultPort: 27017, capabilities: { documents: true } },
  { id: "mysql", name: "MySQL", defaultPort: 3306, capabilities: { sql: true } },
  { id: "postgres", name: "PostgreSQL", defaultPort: 5432, capabilities: { sql: true } },
  { id: "redis", name: "Redis", defaultPort: 6379, capabilities: { keys: true } },
  { id: "sqlite", name: "SQLite", defaultPort: 0, capabilities: { sql: true, local: true } },
];

function shell(extra: Record<string, Handler> = {}) {
  return installShell({ drivers: () => drivers, test: () => undefined, ...extra });
}

async function manager(props: Partial<Parameters<typeof ConnectionManager>[0]> = {}) {
  const onOpenChange = vi.fn();
  await mount(
    <ConnectionManager
      open
      onOpenChange={onOpenChange}
      connections={[]}
      onRefresh={async () => undefined}
      onConnect={() => undefined}
      activeId=""
      required={false}
      loadError=""
      {...props}
    />,
  );
  return { onOpenChange };
}

const input = (label: string) => document.querySelector<HTMLInputElement>(`#${CSS.escape(labelFor(label))}`)!;
function labelFor(text: string): string {
  const label = [...document.querySelectorAll("label")].find((el) => el.textContent === text);
  return label?.getAttribute("for") ?? "missing";
}
const checkBox = (text: string) => [...document.querySelectorAll("label")].find((el) => el.textContent === text)!.querySelector("input")!;
const tile = (name: string) => document.querySelector<HTMLButtonElement>(`.engine-tile[aria-label="${name}"]`)!;

async function choose(name: string) {
  await run(() => byLabel<HTMLButtonElement>("Change database type")?.click() ?? byLabel<HTMLButtonElement>("New")?.click());
  await run(() => tile(name).click());
}

async function testedForm(calls: ReturnType<typeof shell>) {
  await run(() => [...document.querySelectorAll("button")].find((b) => b.textContent === "Test connection")!.click());
  return calls.called("test").at(-1)!.payload as unknown as Connection;
}

describe("engine choice", () => {
  it("rewrites the form by the engine table, keeps the rest, and shows admin without writing it", async () => {
    const calls = shell();
    await manager();
    await run(() => [...document.querySelectorAll("button")].find((b) => b.textContent?.trim() === "New")!.click());
    expect([...document.querySelectorAll(".engine-tile")].map((el) => el.textContent)).toEqual(drivers.map((d) => d.name));
    await run(() => tile("MySQL").click());
    expect(document.querySelector(".manager-title")?.textContent).toBe("MySQL connection");
    expect([input("Port").value, input("Database").value, input("Username").value]).toEqual(["3306", "", "root"]);
    expect(document.querySelector<HTMLSelectElement>(`#${CSS.escape(labelFor("TLS mode"))}`)?.value).toBe("require");
    await run(() => typeInto(input("Connection name"), "Reporting"));
    await run(() => typeInto(input("Host"), "db.internal"));
    await run(() => byLabel<HTMLInputElement>("Red")!.click());
    await run(() => checkBox("Over SSH").click());
    await run(() => typeInto(input("SSH server"), "bastion"));

    await choose("ClickHouse");
    let form = await testedForm(calls);
    expect(form).toMatchObject({ name: "Reporting", host: "db.internal", color: "#860000", port: 9000, ssl: "require", database: "default", username: "default" });
    expect(form.ssh).toMatchObject({ enabled: true, host: "bastion", port: 22, auth: "password" });

    for (const [name, ssl, database, username] of [
      ["PostgreSQL", "disable", "postgres", "postgres"],
      ["Redis", "disable", "0", ""],
      ["MongoDB", "disable", "admin", ""],
    ]) {
      await choose(name);
      form = await testedForm(calls);
      expect(form).toMatchObject({ ssl, database, username });
    }
    expect(input("Authentication database").value).toBe("admin");
    expect(form.authDatabase).toBeUndefined();
    await run(() => typeInto(input("Authentication database"), ""));
    expect(input("Authentication database").value).toBe("");
    await run(() => typeInto(input("Authentication database"), "users"));
    expect((await testedForm(calls)).authDatabase).toBe("users");

    await choose("DuckDB");
    form = await testedForm(calls);
    expect(form.ssh).toBeUndefined();
    expect(form).toMatchObject({ name: "Reporting", port: 0, ssl: "disable", database: "", username: "" });
    expect(document.querySelector(".manager-title")?.textContent).toBe("DuckDB connection");
    expect(labelFor("Database file path")).not.toBe("missing");
    expect(labelFor("Host")).toBe("missing");
  });

  it("choosing the form's own engine returns to the editor unchanged", async () => {
    const calls = shell();
    await manager();
    await run(() => [...document.querySelectorAll("button")].find((b) => b.textContent?.trim() === "New")!.click());
    await run(() => tile("PostgreSQL").click());
    await run(() => typeInto(input("Database"), "shop"));
    await choose("PostgreSQL");
    expect((await testedForm(calls)).database).toBe("shop");
  });

  it("a failed drivers call shows its message with Retry", async () => {
    let fail = true;
    shell({
      drivers: () => {
        if (fail) throw new Error("registry unavailable");
        return drivers;
      },
    });
    await manager({ initialAction: "new" });
    expect(document.querySelector(".connection-manager .error-box")?.textContent).toBe("registry unavailable");
    fail = false;
    await run(() => [...document.querySelectorAll("button")].find((b) => b.textContent === "Retry")!.click());
    expect(document.querySelectorAll(".engine-tile")).toHaveLength(7);
  });
});

describe("views", () => {
  const saved: Connection = { id: "a", name: "Billing", driver: "postgres", host: "pg", port: 5432, database: "ledger", savedPassword: true, password: "" };
  const sample: Connection = { id: "sample", name: "Sample workspace", driver: "sqlite", database: "sample.db" };

  it.each([
    ["the active connection opens in the editor", "a", "PostgreSQL connection"],
    ["the sample stays in the list", "sample", "Connections"],
    ["no active connection stays in the list", "", "Connections"],
  ])("edit: %s", async (_, activeId, title) => {
    shell();
    await manager({ initialAction: "edit", activeId, connections: [sample, saved] });
    expect(document.querySelector(".manager-title")?.textContent).toBe(title);
    if (activeId === "a") {
      expect(input("Password").value).toBe("");
      expect(input("Password").placeholder).toBe("Saved in keychain · leave blank to keep");
    }
  });

  it("Back from a saved connection's editor goes to the list; closing is refused while required", async () => {
    shell();
    const { onOpenChange } = await manager({ initialAction: "edit", activeId: "a", connections: [saved], required: true });
    await run(() => byLabel<HTMLButtonElement>("Back")!.click());
    expect(document.querySelector(".manager-title")?.textContent).toBe("Connections");
    expect(byLabel("Close dialog")).toBeNull();
    await run(() => document.querySelector(".connection-manager")!.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true })));
    expect(onOpenChange).not.toHaveBeenCalled();
  });
  it("a connection that fails to open shows its error at its own card, until the next try", async () => {
    const other: Connection = { id: "b", name: "Orders", driver: "postgres", host: "pg2", port: 5432, database: "orders" };
    shell({ reconnect: (p) => Promise.reject(new Error(`dial ${String(p.id)}: connection refused`)) });
    const onConnect = vi.fn();
    await manager({ connections: [saved, other], onConnect });
    const rows = () => [...document.querySelectorAll(".connection-card-row")];
    await run(() => rows()[0].querySelector<HTMLButtonElement>(".connection-card")!.click());
    expect(rows().map((row) => row.querySelector('[role="alert"]')?.textContent ?? "")).toEqual(["dial a: connection refused", ""]);
    expect(document.querySelectorAll('[role="alert"]')).toHaveLength(1);
    await run(() => rows()[1].querySelector<HTMLButtonElement>(".connection-card")!.click());
    expect(rows().map((row) => row.querySelector('[role="alert"]')?.textContent ?? "")).toEqual(["", "dial b: connection refused"]);
    expect(onConnect).not.toHaveBeenCalled();
  });
});

describe("archive dialog", () => {
  const saved: Connection[] = [
    { id: "sample", name: "Sample workspace", driver: "sqlite" },
    { id: "a", name: "Billing", driver: "postgres" },
  ];

  it("an import whose archive holds nothing importable fails with the warnings", async () => {
    const calls = installShell({ importConnections: () => ({ connections: [], warnings: ["record 1: unknown driver", "record 2: unknown driver"] }) });
    const methods = window.boundMethods as unknown as Record<string, unknown>;
    methods.OpenConnectionArchive = vi.fn(async () => ({ name: "team.tableplusconnection", data: "AAAA" }));
    const onImported = vi.fn();
    await mount(<ConnectionArchiveDialog mode="import" connections={saved} onClose={() => undefined} onImported={onImported} />);
    await run(() => typeInto(document.querySelector<HTMLInputElement>(".archive-password")!, "pw"));
    await run(() => document.querySelector<HTMLFormElement>(".archive-form")!.requestSubmit());
    // The failure's lines are the warnings, one list item each.
    const items = [...document.querySelectorAll(".archive-dialog .error-box li")].map((item) => item.textContent);
    expect(items).toEqual(["record 1: unknown driver", "record 2: unknown driver"]);
    expect(onImported).not.toHaveBeenCalled();
    expect(calls.called("importConnections")[0].payload).toEqual({ data: "AAAA", password: "pw", commit: true });
  });

  it("an empty archive without warnings gets the page's own message; warnings after an import are shown", async () => {
    let answer: unknown = { connections: [], warnings: [] };
    installShell({ importConnections: () => answer });
    const methods = window.boundMethods as unknown as Record<string, unknown>;
    methods.OpenConnectionArchive = vi.fn(async () => ({ name: "a.tessary", data: "AAAA" }));
    const onClose = vi.fn();
    await mount(<ConnectionArchiveDialog mode="import" connections={saved} onClose={onClose} onImported={() => undefined} />);
    await run(() => typeInto(document.querySelector<HTMLInputElement>(".archive-password")!, "pw"));
    await run(() => document.querySelector<HTMLFormElement>(".archive-form")!.requestSubmit());
    expect(document.querySelector(".archive-dialog .error-box")?.textContent).toBe("The archive contains no connections to import.");
    answer = { connections: [saved[1]], warnings: ["Billing: private key must be set up again"] };
    await run(() => document.querySelector<HTMLFormElement>(".archive-form")!.requestSubmit());
    expect(document.querySelector(".dialog-title")?.textContent).toBe("Connections imported");
    expect(document.querySelector(".dialog-description")?.textContent).toBe("1 connection imported. Review these settings before connecting.");
    expect(document.querySelector(".archive-warnings")?.textContent).toBe("Billing: private key must be set up again");
    expect(onClose).not.toHaveBeenCalled();
  });

  it("a cancelled first choice ends the import without showing anything", async () => {
    installShell({});
    const methods = window.boundMethods as unknown as Record<string, unknown>;
    methods.OpenConnectionArchive = vi.fn(async () => null);
    const onClose = vi.fn();
    await mount(<ConnectionArchiveDialog mode="import" connections={saved} onClose={onClose} onImported={() => undefined} />);
    expect(onClose).toHaveBeenCalledTimes(1);
    expect(methods.OpenConnectionArchive).toHaveBeenCalledTimes(1);
    expect(document.querySelector(".archive-dialog")).toBeNull();
  });
});
