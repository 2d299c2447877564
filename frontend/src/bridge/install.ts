import { boundMethodNames, type BoundMethods, type NativePlatform, type ShellEnvironment } from "./globals";

function hasShellSigns(): boolean {
  return Boolean(window.__tessary || window.webkit?.messageHandlers?.tessary);
}

export function platformOf(env: ShellEnvironment): NativePlatform {
  const os = env.os?.toLowerCase() ?? "";
  if (env.platform === "mobile" || os === "android" || os === "ios") return "mobile";
  if (os === "darwin" || os === "macos") return "mac";
  return "desktop";
}

/**
 * Connects the page to the shell before the first render: builds `boundMethods`, sets
 * `nativePlatform` and forwards the shell's "file:action" as the window event `tessary:file`.
 * In a plain browser it does nothing and the page renders without desktop features.
 */
export async function installBridge(): Promise<void> {
  if (!hasShellSigns()) return;
  const runtime = await import("./runtime");
  const env = await runtime.environment();
  window.nativePlatform = platformOf(env);
  const methods = {} as BoundMethods;
  for (const name of boundMethodNames) {
    methods[name] = (...args: unknown[]) => runtime.call("App", name, args);
  }
  window.boundMethods = methods;
  runtime.on("file:action", (data) => {
    window.dispatchEvent(new CustomEvent("tessary:file", { detail: data }));
  });
}
