import { describe, expect, it } from "vitest";
import type { Connection } from "../lib/connection";
import { closeWorkspaceText, commitOutcome, discardText, pillColor, pillText, statusPlace, statusSecurity } from "./labels";

const pg: Connection = { id: "p", name: "Orders DB", driver: "postgres", database: "shop", host: "db.local", ssl: "require", environment: "staging", color: "#a47c40" };
const sample: Connection = { id: "sample", name: "Sample workspace", driver: "sqlite", database: "sample.db", ssl: "disable", environment: "demo" };

describe("commit outcome", () => {
  it.each([
    { name: "a full commit counts its changes", keys: ["a", "b"], failure: undefined, drop: ["a", "b"], toast: "Executed 2 changes" },
    { name: "one change is singular", keys: ["a"], failure: undefined, drop: ["a"], toast: "Executed 1 change" },
    { name: "a partial commit drops what ran", keys: ["a"], failure: "UNIQUE constraint failed", drop: ["a"], toast: "Executed 1 change" },
    { name: "a partial commit that ran nothing shows the failure", keys: [], failure: "UNIQUE constraint failed", drop: [], toast: "UNIQUE constraint failed" },
    { name: "nothing executed never reads as success", keys: [], failure: "", drop: [], toast: "No changes were executed" },
  ])("$name", ({ keys, failure, drop, toast }) => {
    expect(commitOutcome(keys, failure)).toEqual({ drop, toast });
  });
});

describe("pill and status bar", () => {
  it.each([
    { state: "connected" as const, schema: "public", table: "orders", want: { environment: "staging", lead: "Orders DB", path: " · PostgreSQL · shop · public.orders" } },
    { state: "connected" as const, schema: "public", table: "", want: { environment: "staging", lead: "Orders DB", path: " · PostgreSQL · shop · public" } },
    { state: "connecting" as const, schema: "public", table: "orders", want: { environment: "staging", lead: "Connecting · Orders DB", path: "" } },
    {
      state: "disconnected" as const,
      schema: "",
      table: "",
      want: { environment: "staging", lead: "Orders DB is disconnected · Click to reconnect…", path: "" },
    },
  ])("$state with '$schema' '$table'", ({ state, schema, table, want }) => {
    expect(pillText(state, pg, schema, table)).toEqual(want);
  });

  it("falls back to local and Tessary for a bare connection", () => {
    expect(pillText("connected", { id: "x", name: "", driver: "sqlite" }, "", "")).toMatchObject({ environment: "local", lead: "Tessary" });
  });

  it.each([
    { state: "disconnected" as const, color: "#8c2228" },
    { state: "connecting" as const, color: "#99621f" },
    { state: "connected" as const, color: "#a47c40" },
  ])("colours the pill $color while $state", ({ state, color }) => {
    expect(pillColor(state, pg)).toBe(color);
  });

  it("uses green for a connection without colour", () => {
    expect(pillColor("connected", sample)).toBe("#008438");
  });

  it.each([
    { connection: sample, place: "Sample data", security: "DEMO WORKSPACE" },
    { connection: pg, place: "db.local", security: "TLS ENABLED" },
    { connection: { ...pg, host: "", ssl: "disable" }, place: "shop", security: "TLS DISABLED" },
    { connection: { ...pg, ssl: "" }, place: "db.local", security: "TLS DISABLED" },
  ])("status bar of $connection.name: $place, $security", ({ connection, place, security }) => {
    expect([statusPlace(connection), statusSecurity(connection)]).toEqual([place, security]);
  });
});

describe("confirmation texts", () => {
  it.each([
    { count: 1, discard: "Remove 1 staged change for this connection.", close: "Discard 1 uncommitted change and close the open tabs?" },
    { count: 2, discard: "Remove 2 staged changes for this connection.", close: "Discard 2 uncommitted changes and close the open tabs?" },
  ])("counts $count", ({ count, discard, close }) => {
    expect(discardText(count)).toBe(`${discard} Nothing has been executed on the database.`);
    expect(closeWorkspaceText(count)).toBe(close);
  });
});
