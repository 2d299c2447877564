import { describe, expect, it } from "vitest";
import { connectionEditable, type Connection, type EditModes } from "./connection";

const conn = (over: Partial<Connection>): Connection => ({ id: "c", name: "C", driver: "postgres", ...over });

describe("connection editability", () => {
  it.each<{ name: string; connection: Connection | undefined; modes: EditModes; closed: boolean; want: boolean }>([
    { name: "production without a known mode is locked", connection: conn({ environment: "production" }), modes: {}, closed: false, want: false },
    { name: "staging without a known mode is editable", connection: conn({ environment: "staging" }), modes: {}, closed: false, want: true },
    { name: "the service's mode wins", connection: conn({ environment: "production" }), modes: { c: true }, closed: false, want: true },
    { name: "a locked mode wins", connection: conn({ environment: "local" }), modes: { c: false }, closed: false, want: false },
    { name: "read-only is never editable", connection: conn({ readOnly: true }), modes: { c: true }, closed: false, want: false },
    { name: "a closed workspace is not editable", connection: conn({}), modes: { c: true }, closed: true, want: false },
    { name: "no connection", connection: undefined, modes: {}, closed: false, want: false },
  ])("$name", ({ connection, modes, closed, want }) => {
    expect(connectionEditable(connection, modes, closed)).toBe(want);
  });
});
