// A terminal client on npm's ws: types, reads the echo, ends the session
// and prints every message and the close, one JSON line each.
import WebSocket from "ws";

const [url] = process.argv.slice(2);
const ws = new WebSocket(url, { headers: { Authorization: "Bearer t" } });
const out = (v) => process.stdout.write(JSON.stringify(v) + "\n");
ws.on("open", () => ws.send(Buffer.from("typed")));
ws.on("message", (data, isBinary) => {
  const text = data.toString();
  out({ binary: isBinary, text });
  if (isBinary && text === "typed") ws.send(Buffer.from("exit"));
});
ws.on("close", (code, reason) => out({ close: code, reason: reason.toString() }));
ws.on("error", (e) => {
  out({ error: String(e) });
  process.exitCode = 1;
});
