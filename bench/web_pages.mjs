// The stack page's figures in headless chromium against kyv serve: the time
// from navigation to its replica table painted, and from its stack_status
// answer's arrival to the table painted, for stacks of 1, 40 and 200
// services; beside them the same two times for the sandbox list and for
// the templates page (every built-in template's card, and each card's logo
// loaded, from the daemon's logo cache), for the monitors list of 50
// monitors with every status bar and for one monitor's chart over 30 days
// (30 days of checks every 30 s each, seeded into the daemon's state
// before it started) and, when the build has it, for an app page of 200
// deployments with a 4 MiB log open; the bytes on the wire of each page's
// first load (a fresh browser, nothing cached: the shell, its modules,
// style sheets and icons, and the page's own calls) as the daemon sends
// them compressed; and the gzip size of the entry module and of each page
// module.
//
// A time is stamped on the frame after the one that drew what is waited
// for: a requestAnimationFrame callback runs before its frame's layout and
// paint, so the next frame's callback is the first after the paint.
//
// Every stack is deployed for real (one replica per service) over the
// daemon's socket on the simulator.
//
// Usage: node web_pages.mjs BASE_URL NODE_MODULES_DIR SETUP_TOKEN DIST_DIR SOCKET ROUNDS
// KYV_BENCH_PAGES (stack, sandboxes, templates, app, monitors, wire,
// separated by commas) times only those pages. Prints one JSON line.
import { execFileSync } from "node:child_process";
import crypto from "node:crypto";
import fs from "node:fs";
import http from "node:http";
import { createRequire } from "node:module";
import path from "node:path";
import zlib from "node:zlib";
import { firstAdmin } from "./support/web_signin.mjs";

const [base, modules, token, dist, socket, roundsText] = process.argv.slice(2);
const rounds = Number(roundsText || 5);
const SIZES = [1, 40, 200];
const only = process.env.KYV_BENCH_PAGES ? process.env.KYV_BENCH_PAGES.split(",") : null;
const want = (page) => only === null || only.includes(page);
const skipped = "skipped (KYV_BENCH_PAGES)";
const { chromium } = createRequire(modules + "/")("playwright-core");
const executablePath = execFileSync("sh", ["-c", "command -v chromium || command -v chromium-browser"]).toString().trim();
const args = process.getuid && process.getuid() === 0 ? ["--no-sandbox"] : [];

// Module sizes, gzip level 9 as a server would send them.
const sizes = {};
for (const f of fs.readdirSync(path.join(dist, "assets"))) {
  if (!f.endsWith(".js") && !f.endsWith(".css")) continue;
  const bytes = fs.readFileSync(path.join(dist, "assets", f));
  const name = f.replace(/-[A-Za-z0-9_-]{8}\.(js|css)$/, ".$1");
  sizes[name] = { bytes: bytes.length, gzip: zlib.gzipSync(bytes, { level: 9 }).length };
}

function local(tool, body) {
  return new Promise((resolve, reject) => {
    const text = JSON.stringify(body);
    const req = http.request(
      { socketPath: socket, path: `/api/v1/tools/${tool}`, method: "POST", headers: { "Content-Type": "application/json", "Content-Length": Buffer.byteLength(text) } },
      (res) => {
        let out = "";
        res.on("data", (c) => (out += c));
        res.on("end", () => (res.statusCode === 200 ? resolve(JSON.parse(out).result) : reject(new Error(`${tool}: ${res.statusCode} ${out}`))));
      },
    );
    req.on("error", reject);
    req.end(text);
  });
}

const composeOf = (n) => {
  let s = "services:\n";
  for (let i = 0; i < n; i++) s += `  svc${String(i).padStart(3, "0")}:\n    image: base\n    command: ["sleep", "infinity"]\n`;
  return s;
};

const deployed = {};
// The bytes' pages need the small stacks only.
for (const n of want("stack") ? SIZES : want("wire") ? [1, 40] : []) {
  const t0 = Date.now();
  await local("stack_deploy", { name: `s${n}`, compose: composeOf(n), wait: true, timeout: "30m" });
  deployed[n] = Date.now() - t0;
}
if (want("sandboxes")) for (let i = 0; i < 10; i++) await local("sandbox_create", { spec: `container_name: b${i}\nimage: base\n` });

// The built-in logos in the daemon's cache (<state>/templates/logos/<sha256
// of the address>), as after their first fetch: the page's figure is not
// the network's.
const builtin = want("templates") ? (await local("template_list", { catalog: "builtin" })).templates : [];
const logoDir = path.join(path.dirname(socket), "templates", "logos");
fs.mkdirSync(logoDir, { recursive: true });
const svg = (c) => `<svg xmlns="http://www.w3.org/2000/svg" width="48" height="48"><rect width="48" height="48" fill="${c}"/></svg>\n`;
for (const t of builtin) {
  if (t.logo) fs.writeFileSync(path.join(logoDir, crypto.createHash("sha256").update(t.logo).digest("hex")), svg("#7aa2ff"));
}
const withLogos = builtin.filter((t) => t.logo).length;

const browser = await chromium.launch({ executablePath, args, headless: true });
const signedIn = await firstAdmin(browser, base, token);
const state = signedIn.state;
await signedIn.context.close();

// In the page, stamped as `stamp` does it: when the frame that had
// `selector` matching `count` rows was painted, and when the answer of
// `tool` arrived, both from navigation start. With `images`, the frame
// also has `images` loaded images inside `selector`'s rows (a viewport
// tall enough to hold them all).
async function timed(url, tool, selector, count, images = 0) {
  const ctx = await browser.newContext({ storageState: state, ...(images ? { viewport: { width: 1440, height: 2400 } } : {}) });
  const p = await ctx.newPage();
  await p.addInitScript(
    ([sel, n, k]) => {
      const loaded = () => [...document.querySelectorAll(`${sel} img`)].filter((i) => i.complete && i.naturalWidth > 0).length >= k;
      const look = () => {
        // This frame holds them; it is painted before the next one's
        // callbacks run.
        if (document.querySelectorAll(sel).length >= n && loaded()) requestAnimationFrame(() => (window.__drawn = performance.now()));
        else requestAnimationFrame(look);
      };
      requestAnimationFrame(look);
    },
    [selector, count, images],
  );
  await p.goto(url);
  await p.waitForFunction(() => window.__drawn !== undefined, null, { timeout: 120000 });
  const t = await p.evaluate((name) => {
    const e = performance.getEntriesByType("resource").filter((r) => r.name.endsWith(`/tools/${name}`));
    return { drawn: window.__drawn, arrived: e.length ? e[0].responseEnd : null, answer: e.length ? e[0].responseEnd - e[0].startTime : null };
  }, tool);
  await ctx.close();
  return { navigation_ms: t.drawn, after_data_ms: t.arrived === null ? null : t.drawn - t.arrived, answer_ms: t.answer };
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const summary = (runs) => ({
  navigation_ms: Math.round(median(runs.map((r) => r.navigation_ms))),
  after_data_ms: Math.round(median(runs.map((r) => r.after_data_ms))),
  min_after_data_ms: Math.round(Math.min(...runs.map((r) => r.after_data_ms))),
  max_after_data_ms: Math.round(Math.max(...runs.map((r) => r.after_data_ms))),
  ...(runs.every((r) => typeof r.answer_ms === "number") ? { answer_ms: Math.round(median(runs.map((r) => r.answer_ms))) } : {}),
});

const stack = want("stack") ? {} : skipped;
for (const n of want("stack") ? SIZES : []) {
  const runs = [];
  for (let i = 0; i < rounds; i++) {
    runs.push(await timed(`${base}/orgs/default/stacks/s${n}`, "stack_status", "[data-testid^=replicas-] tbody tr", n));
  }
  stack[n] = { ...summary(runs), data: "real", deploy_ms: deployed[n] };
}
const sandboxRuns = [];
for (let i = 0; i < (want("sandboxes") ? rounds : 0); i++) {
  sandboxRuns.push(await timed(`${base}/orgs/default/sandboxes`, "sandbox_list", "[data-testid=sandbox-list] tbody tr", 10));
}
const templateRuns = [];
const logoRuns = [];
for (let i = 0; i < (want("templates") ? rounds : 0); i++) {
  templateRuns.push(await timed(`${base}/orgs/default/templates`, "template_list", "[data-testid=template-list] > li", builtin.length));
  logoRuns.push(await timed(`${base}/orgs/default/templates`, "template_list", "[data-testid=template-list] > li", builtin.length, withLogos));
}
// The app page, when this build has it: one app deployed for real, its
// deployments answer widened in the browser to 200 and the newest one's
// log answered as 4 MiB at once; the times to its table drawn and to the
// log's first line drawn.
let appPage = want("app") ? "skipped (this build has no app page)" : skipped;
if (want("app") && sizes["app_deployments.js"]) {
  await local("project_create", { name: "bench" });
  await local("app_create", { name: "web", project: "bench", source: { image: "docker:nginx" } });
  await local("app_deploy", { name: "web", wait: true, timeout: "10m" });
  const real = await local("app_deployments", { name: "web", limit: 1 });
  const donorDeployment = real.deployments[0];
  const logAnswer = await local("app_deployment_log", { name: "web", deployment: donorDeployment.id });
  let big = "";
  for (let i = 0; big.length < 4 * 1024 * 1024; i++) big += `${String(i).padStart(6, "0")} step ${"x".repeat(88)}\n`;
  const deployments = [];
  for (let id = 200; id >= 1; id--) deployments.push({ ...donorDeployment, id, status: "done" });
  const runs = [];
  for (let i = 0; i < rounds; i++) {
    const ctx = await browser.newContext({ storageState: state });
    const p = await ctx.newPage();
    await p.route("**/api/v1/tools/app_deployments", (route) =>
      route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify({ result: { deployments } }) }),
    );
    await p.route("**/api/v1/tools/app_deployment_log", (route) =>
      route.fulfill({
        status: 200,
        contentType: "application/json",
        body: JSON.stringify({ result: { ...logAnswer, deployment: deployments[0], log: big, offset: big.length, finished: true } }),
      }),
    );
    await p.addInitScript(() => {
      // Each stamped on the frame after the one that drew it.
      let table = false;
      let line = false;
      const look = () => {
        if (!table && document.querySelectorAll("[data-testid=deployments] tbody tr").length >= 200) {
          table = true;
          requestAnimationFrame(() => (window.__drawn = performance.now()));
        }
        if (!line && document.querySelector("[data-testid=deployment-log] .logline")) {
          line = true;
          requestAnimationFrame(() => (window.__line = performance.now()));
        }
        if (!table || !line) requestAnimationFrame(look);
      };
      requestAnimationFrame(look);
    });
    await p.goto(`${base}/orgs/default/apps/web`);
    await p.waitForFunction(() => window.__drawn !== undefined && window.__line !== undefined, null, { timeout: 120000 });
    const t = await p.evaluate(() => {
      const at = (name) => performance.getEntriesByType("resource").find((r) => r.name.endsWith(`/tools/${name}`))?.responseEnd ?? null;
      return { drawn: window.__drawn, line: window.__line, list: at("app_deployments"), log: at("app_deployment_log") };
    });
    await ctx.close();
    runs.push(t);
  }
  const med = (f) => Math.round(median(runs.map(f)));
  appPage = {
    deployments: 200,
    log_bytes: big.length,
    drawn_navigation_ms: med((r) => r.drawn),
    drawn_after_data_ms: med((r) => r.drawn - r.list),
    first_line_navigation_ms: med((r) => r.line),
    first_line_after_data_ms: med((r) => r.line - r.log),
  };
}
// The monitors pages over the seeded history: the list's time to every
// monitor's status bar drawn, after the list's answer; one monitor's time
// to its chart drawn over 30 days, the range picked as soon as the page
// offers it, after that range's answer. `answer_ms` is how long the
// daemon took to answer (request start to response end).
let monitorsPage = skipped;
if (want("monitors")) {
  const seeded = (await local("monitor_list", {})).monitors;
  const listRuns = [];
  for (let i = 0; i < rounds; i++) {
    listRuns.push(await timed(`${base}/orgs/default/monitors`, "monitor_list", "[data-testid=monitor-table] [data-testid^=bar-]", seeded.length));
  }
  const name = seeded[0].name;
  const chartRuns = [];
  for (let i = 0; i < rounds; i++) {
    const ctx = await browser.newContext({ storageState: state });
    const p = await ctx.newPage();
    await p.addInitScript(() => {
      const look = () => {
        const pick = document.querySelector("[data-testid=range-30d]");
        if (window.__click === undefined && pick) {
          window.__click = performance.now();
          pick.click();
        }
        if (window.__click !== undefined && document.querySelector('[data-testid=response-chart] svg[aria-label^="Response time over 30d"]')) {
          requestAnimationFrame(() => (window.__drawn = performance.now()));
        } else requestAnimationFrame(look);
      };
      requestAnimationFrame(look);
    });
    await p.goto(`${base}/orgs/default/monitors/${name}`);
    await p.waitForFunction(() => window.__drawn !== undefined, null, { timeout: 120000 });
    const t = await p.evaluate(() => {
      const e = performance
        .getEntriesByType("resource")
        .filter((r) => r.name.endsWith("/tools/monitor_checks") && r.startTime >= window.__click)
        .sort((a, b) => a.startTime - b.startTime)[0];
      const svg = document.querySelector("[data-testid=response-chart] svg");
      return { drawn: window.__drawn, arrived: e ? e.responseEnd : null, answer: e ? e.responseEnd - e.startTime : null, columns: Number(svg.getAttribute("data-points")) };
    });
    await ctx.close();
    chartRuns.push({ navigation_ms: t.drawn, after_data_ms: t.drawn - t.arrived, answer_ms: t.answer, columns: t.columns });
  }
  const history = await local("monitor_checks", { name, range: "30d", limit: 500 });
  const checks = history.buckets.reduce((a, b) => a + b.checks, 0);
  monitorsPage = {
    monitors: seeded.length,
    list: summary(listRuns),
    chart_30d: {
      checks,
      answer: { buckets: history.buckets.length, raw: history.checks.length },
      columns: chartRuns[0].columns,
      ...summary(chartRuns),
    },
  };
}
// Bytes on the wire of each page's first load: a fresh context with nothing
// cached, every response's length as chromium received it (head and
// body), from navigation until the page shows `ready` and nothing is in
// flight; the event stream, which stays open, is left out. `assets` are
// the shell, modules, style sheets and icons; the rest are the page's
// calls. `identity` asks for every answer uncompressed, as the daemon sent
// them all before it compressed its assets.
async function wire(path, ready, signedIn = true, identity = false) {
  const ctx = await browser.newContext({
    ...(signedIn ? { storageState: state } : {}),
    ...(identity ? { extraHTTPHeaders: { "Accept-Encoding": "identity" } } : {}),
  });
  const p = await ctx.newPage();
  const cdp = await ctx.newCDPSession(p);
  await cdp.send("Network.enable");
  const open = new Map();
  const out = { bytes: 0, assets: 0, requests: 0, encodings: {} };
  cdp.on("Network.requestWillBeSent", (e) => {
    if (!e.request.url.includes("/api/v1/events")) open.set(e.requestId, { url: new URL(e.request.url), encoding: "" });
  });
  cdp.on("Network.responseReceived", (e) => {
    const r = open.get(e.requestId);
    if (r) r.encoding = e.response.headers["content-encoding"] ?? e.response.headers["Content-Encoding"] ?? "identity";
  });
  cdp.on("Network.loadingFinished", (e) => {
    const r = open.get(e.requestId);
    if (!r) return;
    open.delete(e.requestId);
    out.bytes += e.encodedDataLength;
    out.requests++;
    const asset = !/^\/(api|orgs\/[^/]+\/api)\//.test(r.url.pathname);
    if (asset) {
      out.assets += e.encodedDataLength;
      out.encodings[r.encoding] = (out.encodings[r.encoding] ?? 0) + 1;
    }
  });
  cdp.on("Network.loadingFailed", (e) => open.delete(e.requestId));
  await p.goto(base + path);
  await p.waitForSelector(ready, { timeout: 120000 });
  for (let quiet = 0; quiet < 3; ) {
    await p.waitForTimeout(200);
    quiet = open.size === 0 ? quiet + 1 : 0;
  }
  await ctx.close();
  return out;
}
let wirePages = skipped;
if (want("wire")) {
  wirePages = {
    sign_in: await wire("/login", "[data-testid=login-form]", false),
    overview: await wire("/orgs/default/overview", "[data-testid=host-gauges]"),
    stacks: await wire("/orgs/default/stacks", "[data-testid=stack-list]"),
    stack_40: await wire("/orgs/default/stacks/s40", "[data-testid^=replicas-] tbody tr"),
    editor: await wire("/orgs/default/stacks/new", "[data-testid=stack-editor] .cm-content"),
    stack_terminal: await wire("/orgs/default/stacks/s1/terminal", "[data-testid=stack-terminal]"),
    sandboxes: await wire("/orgs/default/sandboxes", "main h1"),
    templates: await wire("/orgs/default/templates", "[data-testid=template-list]"),
    monitors: await wire("/orgs/default/monitors", "main h1"),
    audit: await wire("/orgs/default/audit", "[data-testid=audit-rows]"),
    account: await wire("/account", "[data-testid=token-form]"),
  };
  wirePages.uncompressed = {
    sign_in: await wire("/login", "[data-testid=login-form]", false, true),
    editor: await wire("/orgs/default/stacks/new", "[data-testid=stack-editor] .cm-content", true, true),
  };
}
await browser.close();
const entry = Object.entries(sizes).find(([k]) => k === "index.js");
console.log(
  JSON.stringify({
    stack_page: stack,
    sandbox_list: want("sandboxes") ? summary(sandboxRuns) : skipped,
    app_page: appPage,
    monitors_page: monitorsPage,
    templates_page: !want("templates") ? skipped : { cards: builtin.length, ...summary(templateRuns), with_logos: { logos: withLogos, ...summary(logoRuns) } },
    first_load_bytes: wirePages,
    entry_gzip: entry ? entry[1].gzip : null,
    modules: sizes,
    rounds,
  }),
);
