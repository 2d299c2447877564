// tools/call list_databases through the official client: the program's MCP endpoint beside the
// SDK's own stateless Node server answering the same shape, on the same machine, calls
// alternated so both sides see the same load. Prints medians, p99s and their ratios.
//   node bench/mcp_sdk_bench.mjs <modules> <endpoint> <token> [calls]
import http from "node:http";
import { join } from "node:path";
import { pathToFileURL } from "node:url";

const [modules, endpoint, token, callsArg] = process.argv.slice(2);
const calls = Number(callsArg ?? 2000);
const load = (p) => import(pathToFileURL(join(modules, p)).href);
const { Client } = await load("@modelcontextprotocol/sdk/dist/esm/client/index.js");
const { StreamableHTTPClientTransport } = await load(
  "@modelcontextprotocol/sdk/dist/esm/client/streamableHttp.js",
);
const { McpServer } = await load("@modelcontextprotocol/sdk/dist/esm/server/mcp.js");
const { StreamableHTTPServerTransport } = await load(
  "@modelcontextprotocol/sdk/dist/esm/server/streamableHttp.js",
);
const { z } = await load("zod/index.js");

// The baseline answers what the program answers for its sample workspace.
async function baselineDatabases() {
  const c = await connect(endpoint, token);
  const r = await c.callTool({ name: "list_databases", arguments: {} });
  await c.close();
  return r.structuredContent;
}

function baselineServer(answer) {
  const server = new McpServer({ name: "baseline", version: "1.0.0" });
  server.registerTool(
    "list_databases",
    {
      description: "List saved database connections.",
      inputSchema: {},
      outputSchema: {
        databases: z
          .array(
            z.object({
              id: z.string(),
              name: z.string(),
              driver: z.string(),
              database: z.string(),
              environment: z.string(),
              editable: z.boolean(),
            }),
          )
          .nullable(),
      },
      annotations: { readOnlyHint: true, idempotentHint: true },
    },
    async () => ({ content: [{ type: "text", text: JSON.stringify(answer) }], structuredContent: answer }),
  );
  return server;
}

async function startBaseline(answer) {
  const httpServer = http.createServer(async (req, res) => {
    let body = "";
    for await (const chunk of req) body += chunk;
    // The SDK's stateless pattern: a server and transport per request.
    const server = baselineServer(answer);
    const transport = new StreamableHTTPServerTransport({
      sessionIdGenerator: undefined,
      enableJsonResponse: true,
    });
    res.on("close", () => {
      transport.close();
      server.close();
    });
    await server.connect(transport);
    await transport.handleRequest(req, res, body ? JSON.parse(body) : undefined);
  });
  await new Promise((resolve) => httpServer.listen(0, "127.0.0.1", resolve));
  return { httpServer, url: `http://127.0.0.1:${httpServer.address().port}/mcp` };
}

async function connect(url, bearer) {
  const transport = new StreamableHTTPClientTransport(new URL(url), {
    requestInit: { headers: bearer ? { Authorization: `Bearer ${bearer}` } : {} },
  });
  const client = new Client({ name: "bench", version: "1.0.0" });
  await client.connect(transport);
  await client.listTools();
  return client;
}

const quantile = (xs, q) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor(q * s.length))];
};

const answer = await baselineDatabases();
const { httpServer, url } = await startBaseline(answer);
const ours = await connect(endpoint, token);
const theirs = await connect(url);
const times = { ours: [], theirs: [] };
for (let i = 0; i < calls + 100; i++) {
  for (const [name, client] of i % 2 ? [["ours", ours], ["theirs", theirs]] : [["theirs", theirs], ["ours", ours]]) {
    const t = process.hrtime.bigint();
    await client.callTool({ name: "list_databases", arguments: {} });
    if (i >= 100) times[name].push(Number(process.hrtime.bigint() - t) / 1e3);
  }
}
await ours.close();
await theirs.close();
httpServer.close();
const report = (name) =>
  `${name}: median ${quantile(times[name], 0.5).toFixed(0)} µs, p99 ${quantile(times[name], 0.99).toFixed(0)} µs`;
console.log(report("ours"));
console.log(report("theirs"));
console.log(
  `ratio: median ${(quantile(times.ours, 0.5) / quantile(times.theirs, 0.5)).toFixed(2)}x, ` +
    `p99 ${(quantile(times.ours, 0.99) / quantile(times.theirs, 0.99)).toFixed(2)}x`,
);
