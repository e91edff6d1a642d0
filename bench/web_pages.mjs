// The stack page's figures in headless chromium against kyv serve: the time
// from navigation to its replica table drawn, and from its stack_status
// answer's arrival to the table drawn, for stacks of 1, 40 and 200
// services; beside them the same two times for the sandbox list and for
// the templates page (every built-in template's card, and each card's logo
// loaded, from the daemon's logo cache), for the monitors list of 50
// monitors with every status bar and for one monitor's chart over 30 days
// (30 days of checks every 30 s each, seeded into the daemon's state
// before it started) and, when the build has it, for an app page of 200
// deployments with a 4 MiB log open; and the gzip size of the entry module
// and of each page module.
//
// Stacks named in REAL are deployed for real (one replica per service)
// over the daemon's socket; the others are the real 40-service answer
// widened in the browser to their size (same replicas, copied), since the
// page only reads the answer.
//
// Usage: node web_pages.mjs BASE_URL NODE_MODULES_DIR SETUP_TOKEN DIST_DIR SOCKET ROUNDS [REAL_SIZES]
// KYV_BENCH_PAGES (stack, sandboxes, templates, app, monitors, separated by
// commas) times only those pages. Prints one JSON line.
import { execFileSync } from "node:child_process";
import crypto from "node:crypto";
import fs from "node:fs";
import http from "node:http";
import { createRequire } from "node:module";
import path from "node:path";
import zlib from "node:zlib";
import { firstAdmin } from "./support/web_signin.mjs";

const [base, modules, token, dist, socket, roundsText, realText] = process.argv.slice(2);
const rounds = Number(roundsText || 5);
const SIZES = [1, 40, 200];
const real = (realText || "1,40").split(",").map(Number);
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
for (const n of want("stack") ? real : []) {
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

// The largest real stack's answer, copied to `n` services.
function widen(answer, n) {
  const svcs = answer.services;
  const out = [];
  for (let i = 0; i < n; i++) {
    const s = svcs[i % svcs.length];
    const name = `svc${String(i).padStart(3, "0")}`;
    out.push({ ...s, service: name, instances: s.instances.map((x) => ({ ...x, name: `${x.name}-w${i}` })) });
  }
  return { ...answer, services: out };
}
const donor = `s${Math.max(...real)}`;

// In the page: the first frame at which `selector` matches `count` rows,
// and when the answer of `tool` arrived, both from navigation start.
// With `images`, the frame also has `images` loaded images inside
// `selector`'s rows (a viewport tall enough to hold them all).
async function timed(url, tool, selector, count, widenTo, images = 0) {
  const ctx = await browser.newContext({ storageState: state, ...(images ? { viewport: { width: 1440, height: 2400 } } : {}) });
  const p = await ctx.newPage();
  if (widenTo) {
    await p.route("**/api/v1/tools/stack_status", async (route) => {
      const r = await route.fetch();
      const body = await r.json();
      body.result = widen(body.result, widenTo);
      await route.fulfill({ response: r, json: body });
    });
  }
  await p.addInitScript(
    ([sel, n, k]) => {
      const loaded = () => [...document.querySelectorAll(`${sel} img`)].filter((i) => i.complete && i.naturalWidth > 0).length >= k;
      const look = () => {
        if (document.querySelectorAll(sel).length >= n && loaded()) window.__drawn = performance.now();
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
  const isReal = real.includes(n);
  const runs = [];
  for (let i = 0; i < rounds; i++) {
    runs.push(
      await timed(`${base}/orgs/default/stacks/${isReal ? `s${n}` : donor}`, "stack_status", "[data-testid^=replicas-] tbody tr", n, isReal ? 0 : n),
    );
  }
  stack[n] = { ...summary(runs), data: isReal ? "real" : `widened from ${donor}`, ...(deployed[n] ? { deploy_ms: deployed[n] } : {}) };
}
const sandboxRuns = [];
for (let i = 0; i < (want("sandboxes") ? rounds : 0); i++) {
  sandboxRuns.push(await timed(`${base}/orgs/default/sandboxes`, "sandbox_list", "[data-testid=sandbox-list] tbody tr", 10, 0));
}
const templateRuns = [];
const logoRuns = [];
for (let i = 0; i < (want("templates") ? rounds : 0); i++) {
  templateRuns.push(await timed(`${base}/orgs/default/templates`, "template_list", "[data-testid=template-list] > li", builtin.length, 0));
  logoRuns.push(await timed(`${base}/orgs/default/templates`, "template_list", "[data-testid=template-list] > li", builtin.length, 0, withLogos));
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
      const look = () => {
        if (window.__drawn === undefined && document.querySelectorAll("[data-testid=deployments] tbody tr").length >= 200) window.__drawn = performance.now();
        if (window.__line === undefined && document.querySelector("[data-testid=deployment-log] .logline")) window.__line = performance.now();
        if (window.__drawn === undefined || window.__line === undefined) requestAnimationFrame(look);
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
    listRuns.push(await timed(`${base}/orgs/default/monitors`, "monitor_list", "[data-testid=monitor-table] [data-testid^=bar-]", seeded.length, 0));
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
          window.__drawn = performance.now();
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
await browser.close();
const entry = Object.entries(sizes).find(([k]) => k === "index.js");
console.log(
  JSON.stringify({
    stack_page: stack,
    sandbox_list: want("sandboxes") ? summary(sandboxRuns) : skipped,
    app_page: appPage,
    monitors_page: monitorsPage,
    templates_page: !want("templates") ? skipped : { cards: builtin.length, ...summary(templateRuns), with_logos: { logos: withLogos, ...summary(logoRuns) } },
    entry_gzip: entry ? entry[1].gzip : null,
    modules: sizes,
    rounds,
  }),
);
