// Drives the MCP endpoint with the official client: connects, lists the tools and makes the calls
// given as JSON on the command line. Prints one JSON summary; any protocol or schema failure the
// client detects (it checks structured results against each tool's output schema) exits non-zero.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const [endpoint, token, callsJson] = process.argv.slice(2);
const calls = JSON.parse(callsJson ?? "[]");

const transport = new StreamableHTTPClientTransport(new URL(endpoint), {
  requestInit: { headers: { Authorization: `Bearer ${token}` } },
});
const client = new Client({ name: "tessary-test", version: "1.0.0" });

try {
  await client.connect(transport);
  const { tools } = await client.listTools();
  const summary = {
    server: client.getServerVersion(),
    instructions: client.getInstructions(),
    protocolVersion: transport.protocolVersion ?? null,
    tools: tools.map((t) => ({ name: t.name, annotations: t.annotations ?? null })),
    results: [],
  };
  for (const call of calls) {
    const result = await client.callTool({ name: call.name, arguments: call.arguments ?? {} });
    summary.results.push({
      name: call.name,
      isError: result.isError ?? false,
      text: result.content?.[0]?.text ?? null,
      structured: result.structuredContent ?? null,
    });
  }
  await client.close();
  process.stdout.write(JSON.stringify(summary));
} catch (err) {
  process.stderr.write(`${err?.stack ?? err}\n`);
  process.exit(1);
}
