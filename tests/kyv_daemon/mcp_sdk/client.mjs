// The reference MCP client against a running `kyv serve`: initialize, list
// the tools, call `guide` for one topic, and print what came back as one
// JSON line. An optional bearer token goes on every request.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const [url, token] = process.argv.slice(2);
const headers = token ? { Authorization: `Bearer ${token}` } : {};
const transport = new StreamableHTTPClientTransport(new URL(url), { requestInit: { headers } });
const client = new Client({ name: "kyv-daemon-test", version: "1.0.0" });
await client.connect(transport);
const tools = await client.listTools();
const guide = await client.callTool({ name: "guide", arguments: { topic: "safety" } });
console.log(JSON.stringify({
  instructions: client.getInstructions(),
  tools: tools.tools.map((t) => t.name),
  guide,
}));
await client.close();
