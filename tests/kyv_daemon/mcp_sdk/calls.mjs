// The reference MCP client making a list of tool calls with one bearer
// token: reads [{tool, args}] from a JSON file and prints, as one JSON line,
// one {isError, text} per call in order.
import { readFileSync } from "node:fs";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const [url, token, file] = process.argv.slice(2);
const calls = JSON.parse(readFileSync(file, "utf8"));
const headers = token ? { Authorization: `Bearer ${token}` } : {};
const transport = new StreamableHTTPClientTransport(new URL(url), { requestInit: { headers } });
const client = new Client({ name: "kyv-daemon-test", version: "1.0.0" });
await client.connect(transport);
const out = [];
for (const c of calls) {
  const r = await client.callTool({ name: c.tool, arguments: c.args });
  out.push({ isError: !!r.isError, text: r.content?.[0]?.text ?? "" });
}
console.log(JSON.stringify({ results: out }));
await client.close();
