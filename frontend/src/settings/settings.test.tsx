import { StrictMode } from "react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { button, byLabel, mount, run, settle, typeInto, useTestRoot } from "../review/testRoot";
import { deferred, installShell } from "../workspace/testShell";
import { clientConfiguration, McpDialog, type McpStatus } from "./McpDialog";
import { minutesRule, SettingsDialog, validMinutes, versionLine } from "./SettingsDialog";
import { resetUpdateCheck, UpdateNotice } from "./UpdateNotice";

useTestRoot();

const text = () => document.body.textContent ?? "";
const alerts = () => [...document.querySelectorAll('[role="alert"]')].map((el) => el.textContent);

describe("settings dialog", () => {
  it.each([
    [0, false],
    [1, true],
    [1440, true],
    [1441, false],
    [1.5, false],
    [Number.NaN, false],
  ])("retention %s minutes is valid: %s", (minutes, want) => {
    expect(validMinutes(minutes)).toBe(want);
  });

  it.each([
    [{ version: "0.1.3", build: "3" }, "Tessary 0.1.3 (build 3)"],
    [undefined, "Tessary — version unavailable"],
  ])("version line %#", (info, want) => {
    expect(versionLine(info)).toBe(want);
  });

  it("loads, edits and saves the stash settings, closing on success", async () => {
    const shell = installShell({
      appInfo: () => ({ version: "0.1.3", build: "3" }),
      settings: () => ({ stashEnabled: false, stashMinutes: 15 }),
      saveSettings: (p) => p,
    });
    const onOpenChange = vi.fn();
    await mount(<SettingsDialog open onOpenChange={onOpenChange} />);
    expect(byLabel("App version")!.textContent).toBe("Tessary 0.1.3 (build 3)");
    expect(button("View stash")).toBeUndefined();
    await run(() => byLabel<HTMLInputElement>("Enable stash")!.click());
    const minutes = byLabel<HTMLInputElement>("Stash retention minutes")!;
    for (const [typed, enabled] of [["", false], ["0", false], ["1441", false], ["2.5", false], ["1440", true], ["30", true]] as const) {
      await run(() => typeInto(minutes, typed));
      expect(button("Save")!.disabled, typed).toBe(!enabled);
      // A disabled Save has its reason under the field.
      expect(document.body.textContent!.includes(minutesRule), typed).toBe(!enabled);
    }
    await run(() => button("Save")!.click());
    expect(shell.called("saveSettings").map((c) => c.payload)).toEqual([{ stashEnabled: true, stashMinutes: 30 }]);
    expect(onOpenChange).toHaveBeenCalledWith(false);
  });

  it("keeps the controls off and offers Retry when the settings cannot be loaded; a refused save stays open", async () => {
    let fail = true;
    installShell({
      appInfo: () => Promise.reject(new Error("no")),
      settings: () => {
        if (fail) throw new Error("settings.json: permission denied");
        return { stashEnabled: true, stashMinutes: 15 };
      },
      saveSettings: () => Promise.reject(new Error("stash retention must be between 1 and 1440 minutes")),
    });
    const onOpenChange = vi.fn();
    await mount(<SettingsDialog open onOpenChange={onOpenChange} onViewStash={() => undefined} />);
    expect(byLabel("App version")!.textContent).toBe("Tessary — version unavailable");
    expect(alerts()).toEqual(["settings.json: permission denied"]);
    expect(byLabel<HTMLInputElement>("Enable stash")!.disabled).toBe(true);
    expect(button("Save")!.disabled).toBe(true);
    fail = false;
    await run(() => button("Retry")!.click());
    expect(byLabel<HTMLInputElement>("Enable stash")!.checked).toBe(true);
    expect(button("Retry")).toBeUndefined();
    expect(button("View stash")!.disabled).toBe(false);
    await run(() => button("Save")!.click());
    expect(alerts()).toEqual(["stash retention must be between 1 and 1440 minutes"]);
    expect(onOpenChange).not.toHaveBeenCalled();
  });

  it("cannot be closed while it loads", async () => {
    const answer = deferred<unknown>();
    installShell({ appInfo: () => ({ version: "1", build: "1" }), settings: () => answer.promise });
    const onOpenChange = vi.fn();
    await mount(<SettingsDialog open onOpenChange={onOpenChange} />);
    expect(byLabel("Close dialog")).toBeNull();
    await run(() => document.activeElement!.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true })));
    expect(onOpenChange).not.toHaveBeenCalled();
    answer.resolve({ stashEnabled: false, stashMinutes: 15 });
    await settle();
    expect(byLabel("Close dialog")).not.toBeNull();
  });
});

const stopped: McpStatus = { running: false, endpoint: "", token: "", port: 0 };
const started: McpStatus = { running: true, endpoint: "http://127.0.0.1:43171/mcp", token: "ab".repeat(32), port: 43171 };

describe("MCP dialog", () => {
  it("names the server tessary over HTTP with the bearer token, and nothing while stopped", () => {
    expect(JSON.parse(clientConfiguration(started))).toEqual({
      mcpServers: { tessary: { type: "http", url: started.endpoint, headers: { Authorization: `Bearer ${started.token}` } } },
    });
    expect(clientConfiguration(started)).toContain('\n  "mcpServers"');
    expect(clientConfiguration(stopped)).toBe("");
  });

  it("starts and stops the server; a refused start keeps the state and shows why", async () => {
    let state = stopped;
    const shell = installShell({
      mcpStatus: () => state,
      mcpConfigure: (p) => {
        if (p.enabled && (p.port as number) < 1024) throw new Error("choose a port between 1024 and 65535");
        state = p.enabled ? started : stopped;
        return state;
      },
    });
    await mount(<McpDialog open onOpenChange={() => undefined} />);
    const port = document.querySelector<HTMLInputElement>("#mcp-port")!;
    expect(port.value).toBe("43171");
    await run(() => typeInto(port, "1023"));
    await run(() => button("Start server")!.click());
    expect(alerts()).toEqual(["choose a port between 1024 and 65535"]);
    expect(button("Start server")).toBeDefined();

    await run(() => typeInto(port, "43171"));
    await run(() => button("Start server")!.click());
    expect(shell.called("mcpConfigure").at(-1)!.payload).toEqual({ enabled: true, port: 43171 });
    expect(document.querySelector('[role="status"]')!.textContent).toBe("Listening at http://127.0.0.1:43171/mcp");
    expect(port.disabled).toBe(true);
    expect(document.querySelector<HTMLTextAreaElement>("#mcp-config")!.value).toBe(clientConfiguration(started));
    await run(() => button("Copy configuration")!.click());
    expect(shell.methods.CopyText).toHaveBeenCalledWith(clientConfiguration(started));
    expect(button("Copied")).toBeDefined();

    await run(() => button("Stop server")!.click());
    expect(shell.called("mcpConfigure").at(-1)!.payload).toEqual({ enabled: false, port: 43171 });
    expect(document.querySelector("#mcp-config")).toBeNull();
    expect(text()).toContain("Server stopped");
  });
});

describe("update notice", () => {
  beforeEach(() => resetUpdateCheck());

  function shellWith(answer: unknown) {
    const shell = installShell({});
    const methods = shell.methods as unknown as Record<string, ReturnType<typeof vi.fn>>;
    methods.CheckForUpdate = vi.fn(async () => answer);
    methods.OpenUpdate = vi.fn(async () => undefined);
    return methods;
  }

  it("checks once per page, even mounted twice, and says nothing when no update is out", async () => {
    const methods = shellWith({ available: false, currentVersion: "0.1.3", source: "download" });
    await mount(
      <StrictMode>
        <UpdateNotice />
        <UpdateNotice />
      </StrictMode>,
    );
    expect(methods.CheckForUpdate).toHaveBeenCalledTimes(1);
    expect(document.querySelector('[role="dialog"]')).toBeNull();
  });

  it("offers the download, and Later dismisses it for the page's life", async () => {
    const methods = shellWith({ available: true, currentVersion: "0.1.3", latestVersion: "0.2.0", url: "https://example.test/t.deb" });
    await mount(<UpdateNotice />);
    expect(text()).toContain("Version 0.2.0 is available. You’re using 0.1.3. Download the update, then save your work before running the installer.");
    await run(() => button("Later")!.click());
    expect(document.querySelector('[role="dialog"]')).toBeNull();
    await mount(
      <>
        <UpdateNotice />
      </>,
    );
    expect(document.querySelector('[role="dialog"]')).toBeNull();
    expect(methods.CheckForUpdate).toHaveBeenCalledTimes(1);
  });

  it("opens the download and keeps the notice when that fails", async () => {
    const methods = shellWith({ available: true, currentVersion: "0.1.3", latestVersion: "0.2.0" });
    methods.OpenUpdate.mockRejectedValueOnce(new Error("no browser")).mockRejectedValueOnce(new Error(""));
    await mount(<UpdateNotice />);
    await run(() => button("Download update")!.click());
    expect(alerts()).toEqual(["no browser"]);
    await run(() => button("Download update")!.click());
    expect(alerts()).toEqual(["Unable to open the update."]);
    await run(() => button("Download update")!.click());
    expect(methods.OpenUpdate).toHaveBeenCalledTimes(3);
    expect(document.querySelector('[role="dialog"]')).toBeNull();
  });
});
