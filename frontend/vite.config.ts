import { readFileSync } from "node:fs";
import tailwindcss from "@tailwindcss/vite";
import react from "@vitejs/plugin-react";
import type { Plugin } from "vite";
import { defineConfig } from "vitest/config";

// The version is written once, in the top-level CMakeLists.txt.
const cmakeLists = readFileSync(new URL("../CMakeLists.txt", import.meta.url), "utf8");
const version = /project\(tessary VERSION ([0-9.]+)/.exec(cmakeLists)?.[1];
if (!version) throw new Error("no project version in CMakeLists.txt");

// The shell's own scheme has no CORS of its own: load the page's files as plain same-page requests.
const plainAssetRequests: Plugin = {
  name: "tessary-plain-asset-requests",
  transformIndexHtml: { order: "post", handler: (html) => html.replaceAll(" crossorigin", "") },
};

// The bridge runtime is a file of its own that the shell's page imports before its first render:
// preloaded beside the main script, it costs no request of its own after that script has run.
const preloadRuntime: Plugin = {
  name: "tessary-preload-runtime",
  transformIndexHtml: {
    order: "post",
    handler: (html, context) => {
      const runtime = Object.values(context.bundle ?? {}).find(
        (chunk) => chunk.type === "chunk" && chunk.facadeModuleId?.endsWith("/src/bridge/runtime.ts"),
      );
      if (!runtime) return html;
      return [{ tag: "link", attrs: { rel: "modulepreload", href: `./${runtime.fileName}` }, injectTo: "head" }];
    },
  },
};

export default defineConfig({
  // Relative asset paths: the page is served from the root of the shell's own scheme and from
  // the test host's http://127.0.0.1:port/ alike.
  base: "./",
  plugins: [react(), tailwindcss(), preloadRuntime, plainAssetRequests],
  define: {
    __APP_VERSION__: JSON.stringify(version),
  },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
  },
  test: {
    environment: "happy-dom",
    include: ["src/**/*.test.ts", "src/**/*.test.tsx"],
    // A screen test's first render imports the whole screen; on a loaded machine that alone can pass 5 s.
    testTimeout: 20_000,
  },
});
