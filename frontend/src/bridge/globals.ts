// What the shell (or the test host) puts on the window before the page's scripts run, and the
// globals the page itself sets up for every screen.

export interface ShellEnvironment {
  os: string;
  arch: string;
  platform: string;
}

export type ShellTransport = "webkit" | "http";

export interface ShellSigns {
  env?: ShellEnvironment;
  transport?: ShellTransport;
  /** Client id the test host expects on every HTTP call. */
  token?: string;
  /** Installed by the page runtime; the shell calls it to deliver an event. */
  emit?: (name: string, data: unknown) => void;
  /** The desktop shell's own way to call a bound method; the shell takes no call made around it. */
  call?: (object: string, method: string, args: unknown[]) => Promise<unknown>;
}

export interface WebkitMessageHandler {
  postMessage(message: unknown): Promise<unknown>;
}

export type NativePlatform = "mobile" | "mac" | "desktop";

export const boundMethodNames = [
  "Call",
  "TracedCall",
  "PromoteTrace",
  "CheckForUpdate",
  "OpenUpdate",
  "OpenURL",
  "CloseWindow",
  "SetWorkspaceOpen",
  "SetPendingCount",
  "CopyText",
  "ReadClipboard",
  "PickFile",
  "OpenConnectionArchive",
  "SaveConnectionArchive",
  "SaveExportJob",
  "SaveExport",
] as const;

export type BoundMethodName = (typeof boundMethodNames)[number];
export type BoundMethods = Record<BoundMethodName, (...args: unknown[]) => Promise<unknown>>;

declare global {
  interface Window {
    __tessary?: ShellSigns;
    webkit?: { messageHandlers?: Record<string, WebkitMessageHandler | undefined> };
    boundMethods?: BoundMethods;
    nativePlatform?: NativePlatform;
  }
}

export function boundMethods(): BoundMethods | undefined {
  return typeof window === "undefined" ? undefined : window.boundMethods;
}

export function nativePlatform(): NativePlatform | undefined {
  return typeof window === "undefined" ? undefined : window.nativePlatform;
}
