// The reference MCP client against a daemon endpoint: initialize with the
// given protocol version, list the tools, call one that succeeds and one
// that fails, and print what came back as one JSON line.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const [url, version] = process.argv.slice(2);

// The client always offers its newest version; ask for the one under test.
const asking = async (input, init) => {
  if (init?.body && typeof init.body === "string" && init.body.includes('"initialize"')) {
    const msg = JSON.parse(init.body);
    msg.params.protocolVersion = version;
    init = { ...init, body: JSON.stringify(msg) };
  }
  return fetch(input, init);
};

const transport = new StreamableHTTPClientTransport(new URL(url), { fetch: asking });
const client = new Client({ name: "kyv-test", version: "1.0.0" });
await client.connect(transport);
const tools = await client.listTools();
const ok = await client.callTool({ name: "echo", arguments: { a: 1 } });
const failed = await client.callTool({ name: "fail", arguments: {} });
let unknown = null;
try {
  await client.callTool({ name: "nope", arguments: {} });
} catch (e) {
  unknown = { code: e.code, message: e.message };
}
console.log(JSON.stringify({
  version: transport.protocolVersion,
  instructions: client.getInstructions(),
  server: client.getServerVersion(),
  tools: tools.tools.map((t) => t.name),
  ok,
  failed,
  unknown,
}));
await client.close();
