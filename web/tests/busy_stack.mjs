// A stack of 40 services × 3 replicas on its page while 20 events a second
// arrive: no long task over 200 ms in the page, and the page's memory and
// DOM stop growing once the event feed holds its 500 events.
//
// The daemon runs a stack "big" of one service with two replicas; the
// page's stack_status answers for it are widened to 40 services of three
// replicas each, copies of the real one (deploying 120 replicas on the
// sanitized simulator takes minutes). The events are the daemon's own: a
// scale of svc00 to the count it has, 20 times a second, each noted as an
// event of the stack, through the daemon's unix socket.
//
// Usage: node busy_stack.mjs BASE_URL NODE_MODULES_DIR SCREENSHOT_DIR EMAIL PASSWORD SOCKET SECONDS
// Prints its steps on standard error and one JSON line on standard output.
import http from "node:http";
import { expect, journey, signIn } from "./journey.mjs";

const [base, modules, shots, email, password, socket, secondsText] = process.argv.slice(2);
const seconds = Number(secondsText || 60);
const RATE = 20;
const SERVICES = 40;
const REPLICAS = 3;
const j = await journey(modules, shots);
const page = await j.page("busy");

export function widen(real) {
  const one = real.services[0];
  const inst = one.instances[0];
  const services = [];
  for (let s = 0; s < SERVICES; s++) {
    const name = `svc${String(s).padStart(2, "0")}`;
    const instances = [];
    for (let r = 1; r <= REPLICAS; r++) {
      instances.push({ ...inst, name: `big-${name}-${r}-${(s * 7 + r).toString(16).padStart(4, "0")}`, slot: r, ip: `10.9.${s}.${r}` });
    }
    services.push({ ...one, service: name, instances, replicas: REPLICAS, running: REPLICAS, healthy: REPLICAS });
  }
  return { ...real, services };
}

// A tool called as the local user: its status and answer.
function localCall(tool, args) {
  return new Promise((resolve) => {
    const body = JSON.stringify(args);
    const req = http.request(
      { socketPath: socket, path: `/api/v1/tools/${tool}`, method: "POST", headers: { "Content-Type": "application/json", "Content-Length": Buffer.byteLength(body) } },
      (res) => {
        let text = "";
        res.on("data", (c) => (text += c));
        res.on("end", () => resolve({ status: res.statusCode, body: text }));
      },
    );
    req.on("error", () => resolve({ status: 0, body: "" }));
    req.end(body);
  });
}

await page.addInitScript(() => {
  window.__long = [];
  new PerformanceObserver((l) => {
    for (const e of l.getEntries()) window.__long.push(Math.round(e.duration));
  }).observe({ type: "longtask", buffered: true });
});

await j.step("signed in", async () => {
  await signIn(page, base, email, password);
}, page);

await page.route("**/api/v1/tools/stack_status", async (route) => {
  try {
    const r = await route.fetch();
    const body = await r.json();
    if (body?.result?.name === "big" && body.result.services?.[0]?.instances?.length) body.result = widen(body.result);
    await route.fulfill({ response: r, json: body });
  } catch {
    // A read still in flight when the page leaves is dropped with it.
  }
});

const cdp = await page.context().newCDPSession(page);
await cdp.send("Performance.enable");
async function measure() {
  await cdp.send("HeapProfiler.collectGarbage");
  const { usedSize } = await cdp.send("Runtime.getHeapUsage");
  const { metrics } = await cdp.send("Performance.getMetrics");
  const nodes = metrics.find((x) => x.name === "Nodes")?.value ?? 0;
  return { heap: usedSize, nodes };
}

let start, mid, end;
await j.step("the page of 40 services × 3 replicas is drawn", async () => {
  const t0 = Date.now();
  await page.goto(`${base}/orgs/default/stacks/big`);
  await page.waitForFunction((n) => document.querySelectorAll("[data-testid^=replicas-] tbody tr").length === n, SERVICES * REPLICAS);
  j.timings.drawn_ms = Date.now() - t0;
  const drawing = await page.evaluate(() => window.__long.splice(0));
  j.timings.drawing_long_tasks_ms = drawing;
  expect(drawing.every((d) => d <= 200), `drawing the page took long tasks of ${drawing.filter((d) => d > 200).join(", ")} ms`);
  await j.check(page, "stack-large");
  // axe's own work is no task of the page's.
  await page.evaluate(() => window.__long.splice(0));
  start = await measure();
}, page);

await j.step(`${RATE} events a second for ${seconds} s`, async () => {
  let sent = 0;
  let refused = 0;
  const t0 = Date.now();
  const cap = new Promise((resolve) => {
    // Once the feed holds its 500 events (and a little after), the page
    // has taken its full size.
    const at = Math.min(seconds * 1000 - 8000, Math.ceil((500 / RATE) * 1000) + 3000);
    setTimeout(async () => resolve(await measure()), at);
  });
  // The scale keeps the count the service has: only the events are new.
  const now = JSON.parse((await localCall("stack_status", { name: "big" })).body).result;
  const replicas = now.services.find((x) => x.service === "svc00").replicas;
  const inflight = new Set();
  while (Date.now() - t0 < seconds * 1000) {
    const due = t0 + (sent + refused + 1) * (1000 / RATE);
    const wait = due - Date.now();
    if (wait > 0) await new Promise((r) => setTimeout(r, wait));
    const p = localCall("stack_scale", { name: "big", service: "svc00", replicas }).then((r) => {
      if (r.status === 200) sent++;
      else refused++;
      inflight.delete(p);
    });
    inflight.add(p);
    if (inflight.size > 8) await Promise.race(inflight);
  }
  await Promise.all(inflight);
  mid = await cap;
  j.timings.events_sent = sent;
  j.timings.events_per_s = Math.round((sent / ((Date.now() - t0) / 1000)) * 10) / 10;
  expect(refused === 0, `${refused} scale calls were refused`);
  expect(sent >= RATE * seconds * 0.8, `only ${sent} events were made`);
  // The last events reach the page.
  await page.waitForFunction(() => document.querySelectorAll("[data-testid=stack-events] li").length >= 500);
  end = await measure();
}, page);

await j.step("no long task, and the page stopped growing", async () => {
  const long = await page.evaluate(() => window.__long);
  j.timings.long_tasks_ms = long;
  j.timings.heap = { start: start.heap, full: mid.heap, end: end.heap };
  j.timings.nodes = { start: start.nodes, full: mid.nodes, end: end.nodes };
  expect(long.every((d) => d <= 200), `long tasks of ${long.filter((d) => d > 200).join(", ")} ms`);
  expect(end.nodes - mid.nodes < 300, `the page grew from ${mid.nodes} to ${end.nodes} DOM nodes after its feed was full`);
  expect(end.heap - mid.heap < 4 * 1024 * 1024, `the heap grew from ${mid.heap} to ${end.heap} bytes after the feed was full`);
  expect(end.heap < 64 * 1024 * 1024, `the heap holds ${end.heap} bytes`);
  const rows = await page.evaluate(() => document.querySelectorAll("[data-testid=stack-events] li").length);
  expect(rows === 500, `the feed shows ${rows} events`);
  await page.screenshot({ path: `${shots}/stack-large-busy-1440.png` });
}, page);

// svc00's two replicas printed 6000 lines of a kilobyte each: the tool
// answers 4 MiB of each, the page keeps 4 MiB in all and draws only the
// lines in view.
await j.step("megabytes of log in a windowed view", async () => {
  await page.unroute("**/api/v1/tools/stack_status");
  await page.goto(`${base}/orgs/default/stacks/big/logs`);
  await page.waitForSelector("#f-log-service option[value=svc00]", { state: "attached" });
  await page.fill("#f-log_tail", "5000");
  const t0 = Date.now();
  await page.click("[data-testid=logs-form] button[type=submit]");
  await page.waitForFunction(() => Number(document.querySelector("[data-testid=log-view]")?.getAttribute("data-lines")) > 0, null, {
    timeout: 120000,
  });
  j.timings.big_log_ms = Date.now() - t0;
  const kept = Number(await page.getAttribute("[data-testid=log-view]", "data-lines"));
  const bytes = Number(await page.getAttribute("[data-testid=log-view]", "data-bytes"));
  const drawn = await page.evaluate(() => document.querySelectorAll("[data-testid=log-view] .logline").length);
  j.timings.big_log = { kept_lines: kept, kept_bytes: bytes, drawn_lines: drawn };
  expect(bytes <= 4 * 1024 * 1024 && bytes > 3 * 1024 * 1024, `the view keeps ${bytes} bytes`);
  await page.waitForSelector("text=older lines dropped");
  expect(drawn < 200, `${drawn} lines are in the page`);
  await page.evaluate(() => {
    const v = document.querySelector("[data-testid=log-view]");
    v.scrollTop = v.scrollHeight;
  });
  await page.waitForFunction(() =>
    [...document.querySelectorAll("[data-testid=log-view] .logline")].some((l) => (l.textContent || "").includes(" 06000 ")),
  );
}, page);

await j.finish();
