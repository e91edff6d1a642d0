// Calls tools through the reference MCP client against a running
// `kyv serve` and prints every result as one JSON line:
//   node call.mjs URL CALLS [HEADER...]
// CALLS is a JSON array of {"name", "arguments"}; each HEADER is one
// "Name: value" request header.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const [url, calls, ...given] = process.argv.slice(2);
const headers = {};
for (const h of given) {
  const colon = h.indexOf(":");
  headers[h.slice(0, colon).trim()] = h.slice(colon + 1).trim();
}
const transport = new StreamableHTTPClientTransport(new URL(url), { requestInit: { headers } });
const client = new Client({ name: "kyv-daemon-test", version: "1.0.0" });
await client.connect(transport);
const tools = await client.listTools();
const results = [];
for (const c of JSON.parse(calls)) {
  results.push(await client.callTool({ name: c.name, arguments: c.arguments ?? {} }));
}
console.log(JSON.stringify({ tools: tools.tools, results }));
await client.close();
