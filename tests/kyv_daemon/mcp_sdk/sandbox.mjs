// A sandbox's whole life through the reference MCP client: create it from a
// compose service, run a command in it, list it, extend it and remove it.
// Prints every answer's structured content as one JSON line.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const [url, token, name] = process.argv.slice(2);
const headers = token ? { Authorization: `Bearer ${token}` } : {};
const transport = new StreamableHTTPClientTransport(new URL(url), { requestInit: { headers } });
const client = new Client({ name: "kyv-sandbox-test", version: "1.0.0" });
await client.connect(transport);

const call = async (tool, args) => {
  const r = await client.callTool({ name: tool, arguments: args });
  return { isError: r.isError ?? false, content: r.structuredContent };
};
const out = {};
out.create = await call("sandbox_create", {
  spec: `container_name: ${name}\nimage: debian/12\nenvironment:\n  GREETING: hello\n`,
  expires: "4h",
});
out.exec = await call("sandbox_exec", { name, argv: ["sh", "-c", "echo \"$GREETING from $(hostname)\""] });
out.list = await call("sandbox_list", {});
out.extend = await call("sandbox_extend", { name, by: "2h" });
out.remove = await call("sandbox_remove", { name });
out.after = await call("sandbox_list", {});
console.log(JSON.stringify(out));
await client.close();
