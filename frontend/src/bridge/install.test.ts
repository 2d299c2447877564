import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { ShellSigns } from "./globals";

type Install = typeof import("./install");

/** A fresh copy of the bridge and its runtime for each test. */
async function freshBridge(): Promise<Install> {
  vi.resetModules();
  return import("./install");
}

function fileActions() {
  const seen: unknown[] = [];
  const listener = (e: Event) => seen.push((e as CustomEvent).detail);
  window.addEventListener("tessary:file", listener);
  return { seen, stop: () => window.removeEventListener("tessary:file", listener) };
}

class FakeEventSource {
  static last: FakeEventSource | undefined;
  onmessage: ((message: MessageEvent<string>) => void) | null = null;
  constructor(readonly url: string) {
    FakeEventSource.last = this;
  }
  deliver(data: string) {
    this.onmessage?.({ data } as MessageEvent<string>);
  }
}

function jsonAnswer(body: unknown, status = 200) {
  return new Response(JSON.stringify(body), { status, headers: { "Content-Type": "application/json" } });
}

beforeEach(() => {
  delete window.__tessary;
  delete window.webkit;
  delete window.boundMethods;
  delete window.nativePlatform;
});

afterEach(() => {
  vi.unstubAllGlobals();
});

describe("installBridge", () => {
  it("does nothing in a plain browser", async () => {
    const fetchSpy = vi.fn();
    vi.stubGlobal("fetch", fetchSpy);
    const { installBridge } = await freshBridge();
    await installBridge();
    expect(window.boundMethods).toBeUndefined();
    expect(window.nativePlatform).toBeUndefined();
    expect(fetchSpy).not.toHaveBeenCalled();
  });

  it.each<[string, ShellSigns["env"], string]>([
    ["linux desktop", { os: "linux", arch: "amd64", platform: "desktop" }, "desktop"],
    ["macOS", { os: "darwin", arch: "arm64", platform: "desktop" }, "mac"],
    ["a mobile system", { os: "android", arch: "arm64", platform: "mobile" }, "mobile"],
    ["an unknown system", { os: "freebsd", arch: "amd64", platform: "desktop" }, "desktop"],
  ])("sets nativePlatform for %s", async (_, env, platform) => {
    window.__tessary = { env, transport: "webkit" };
    window.webkit = { messageHandlers: { tessary: { postMessage: vi.fn() } } };
    const { installBridge } = await freshBridge();
    await installBridge();
    expect(window.nativePlatform).toBe(platform);
  });
});

describe("webkit transport", () => {
  async function install(postMessage: (message: unknown) => Promise<unknown>) {
    window.__tessary = { env: { os: "linux", arch: "amd64", platform: "desktop" }, transport: "webkit" };
    window.webkit = { messageHandlers: { tessary: { postMessage } } };
    const { installBridge } = await freshBridge();
    await installBridge();
    return window.boundMethods!;
  }

  it("calls App methods by name and gives the reply", async () => {
    const post = vi.fn(async () => ({ result: { version: "0.1.3" } }));
    const methods = await install(post);
    await expect(methods.TracedCall("appInfo", "{}", "00-x-y-01")).resolves.toEqual({ result: { version: "0.1.3" } });
    expect(post).toHaveBeenCalledWith({ object: "App", method: "TracedCall", args: ["appInfo", "{}", "00-x-y-01"] });
    expect(Object.keys(methods)).toEqual([
      "Call", "TracedCall", "PromoteTrace", "CheckForUpdate", "OpenUpdate", "OpenURL", "CloseWindow",
      "SetWorkspaceOpen", "SetPendingCount", "CopyText", "ReadClipboard", "PickFile", "OpenConnectionArchive",
      "SaveConnectionArchive", "SaveExportJob", "SaveExport",
    ]);
  });

  it("calls through the shell's own call when its runtime gives one", async () => {
    const post = vi.fn(async () => "raw");
    const shellCall = vi.fn(async () => "through the shell");
    window.__tessary = { env: { os: "linux", arch: "amd64", platform: "desktop" }, transport: "webkit", call: shellCall };
    window.webkit = { messageHandlers: { tessary: { postMessage: post } } };
    const { installBridge } = await freshBridge();
    await installBridge();
    await expect(window.boundMethods!.ReadClipboard()).resolves.toBe("through the shell");
    expect(shellCall).toHaveBeenCalledWith("App", "ReadClipboard", []);
    expect(post).not.toHaveBeenCalled();
  });

  it.each<[string, unknown]>([
    ["a text", "clipboard unavailable"],
    ["an error", new Error("clipboard unavailable")],
    ["an object with a message", { message: "clipboard unavailable" }],
  ])("turns a rejection carrying %s into an error with its message", async (_, reason) => {
    const methods = await install(async () => {
      throw reason;
    });
    const failure = await methods.CopyText("x").catch((err: unknown) => err);
    expect(failure).toBeInstanceOf(Error);
    expect((failure as Error).message).toBe("clipboard unavailable");
  });

  it("forwards the shell's file:action as tessary:file", async () => {
    await install(async () => undefined);
    const { seen, stop } = fileActions();
    window.__tessary!.emit!("file:action", "tools:processes");
    window.__tessary!.emit!("other", "ignored");
    window.__tessary!.emit!("file:action", "quit");
    stop();
    expect(seen).toEqual(["tools:processes", "quit"]);
  });
});

describe("http transport", () => {
  async function install(fetchImpl: (url: string, init?: RequestInit) => Promise<Response>, withEnv = true) {
    window.__tessary = {
      transport: "http",
      token: "tok-1",
      ...(withEnv ? { env: { os: "linux", arch: "amd64", platform: "desktop" } } : {}),
    };
    const fetchSpy = vi.fn(fetchImpl);
    vi.stubGlobal("fetch", fetchSpy);
    vi.stubGlobal("EventSource", FakeEventSource);
    const { installBridge } = await freshBridge();
    await installBridge();
    return { methods: window.boundMethods!, fetchSpy };
  }

  it("posts each call with the client header", async () => {
    const { methods, fetchSpy } = await install(async () => jsonAnswer({ result: { build: "3" } }));
    await expect(methods.TracedCall("appInfo", "{}", "tp")).resolves.toEqual({ result: { build: "3" } });
    const [url, init] = fetchSpy.mock.calls[0];
    expect(url).toBe("/__tessary/call");
    expect(init?.method).toBe("POST");
    expect((init?.headers as Record<string, string>)["X-Tessary-Client"]).toBe("tok-1");
    expect(JSON.parse(init?.body as string)).toEqual({ object: "App", method: "TracedCall", args: ["appInfo", "{}", "tp"] });
  });

  it.each<[string, () => Response, unknown, string | undefined]>([
    ["a JSON answer is parsed", () => jsonAnswer([1, 2]), [1, 2], undefined],
    ["a text answer stays text", () => new Response("/home/me/key", { headers: { "Content-Type": "text/plain" } }), "/home/me/key", undefined],
    ["a failed answer fails with its text", () => new Response("clipboard unavailable", { status: 500 }), undefined, "clipboard unavailable"],
  ])("%s", async (_, answer, result, failure) => {
    const { methods } = await install(async () => answer());
    const call = methods.PickFile("key");
    if (failure) await expect(call).rejects.toThrow(failure);
    else await expect(call).resolves.toEqual(result);
  });

  it("fetches the system information when the environment was not injected", async () => {
    const { fetchSpy } = await install(async (url) => jsonAnswer(url === "/__tessary/environment" ? { os: "darwin", arch: "arm64", platform: "desktop" } : {}), false);
    expect(fetchSpy.mock.calls[0][0]).toBe("/__tessary/environment");
    expect(window.nativePlatform).toBe("mac");
    expect(window.__tessary?.env?.os).toBe("darwin");
  });

  it("delivers events from the event stream", async () => {
    await install(async () => jsonAnswer({}));
    expect(FakeEventSource.last?.url).toBe("/__tessary/events?client=tok-1");
    const { seen, stop } = fileActions();
    FakeEventSource.last!.deliver(JSON.stringify({ name: "file:action", data: "open" }));
    FakeEventSource.last!.deliver("not json");
    FakeEventSource.last!.deliver(JSON.stringify({ name: "file:action", data: "connection:run" }));
    stop();
    expect(seen).toEqual(["open", "connection:run"]);
  });
});
