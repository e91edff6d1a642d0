// The console as its users judge it, in chromium against kyv serve on the
// simulator: the org's owner (a platform admin, as the first admin made at
// /setup is), a member and a viewer walk every page their menu offers and
// the pages those lead to, at phone width (390 × 844) and at desktop
// width. On every page load: no request the page made is refused (4xx),
// no raw error box, the document no wider than the phone's screen, one
// main landmark, no part of the page missing, and axe at both widths. Then
// what each role meets on its own: the menu grouped beside the page and
// folded on a phone, the Host page of a platform admin who is not a
// superadmin, the servers page's addresses, a restarted replica's page
// following its replacement, the stacks list's bounded calls, the audit
// log's changes with its filters in the address, one row per happening on
// the overview, an app restarted from its header, the token form, response
// times, a job's last run, log lines, the stack editor's file as written,
// and the sign-in pages asking nothing they know is refused.
//
// Usage: node console.mjs BASE_URL NODE_MODULES_DIR SCREENSHOT_DIR ADMIN MEMBER VIEWER PASSWORD INVITATION PART
// (INVITATION: the token of an open invitation for an address with no account;
// PART: "owner" for the owner's pages, "others" for the member's, the
// viewer's and nobody's, "all" for both)
// Prints its steps on standard error and one JSON line on standard output.
import { expect, focusedIs, journey, signIn, tabTo, text } from "./journey.mjs";

const [base, modules, shots, adminEmail, memberEmail, viewerEmail, password, invitation, part = "all"] = process.argv.slice(2);
const owner = part !== "others";
const others = part !== "owner";
const j = await journey(modules, shots);
const org = `${base}/orgs/default`;
const PHONE = { width: 390, height: 844 };

// The daemon gives no way to know beforehand whether it holds a
// template's logo (a catalog names a remote address; the daemon fetches it
// on the first ask): a logo it could not fetch is its 404.
const LOGO = /^\/api\/v1\/templates\/[^/]+\/[^/]+\/logo$/;

// The arguments each tool was sent by any page, to hold against what the
// tool publishes.
const sent = new Map();

// Every request a page makes, with its answer's status; the event stream
// is left out (it stays open).
function watch(page) {
  const w = { calls: [], inflight: new Set() };
  const streamed = (u) => u.pathname === "/api/v1/events";
  page.on("request", (r) => {
    const u = new URL(r.url());
    if (u.origin === new URL(base).origin && !streamed(u)) w.inflight.add(r);
    const tool = /\/api\/v1\/tools\/(\w+)$/.exec(u.pathname)?.[1];
    if (tool && r.method() === "POST") {
      let body = null;
      try {
        body = r.postDataJSON();
      } catch {
        body = null;
      }
      const keys = sent.get(tool) ?? new Set();
      for (const k of Object.keys(body && typeof body === "object" ? body : {})) keys.add(k);
      sent.set(tool, keys);
    }
  });
  const done = (r) => w.inflight.delete(r);
  page.on("requestfailed", done);
  page.on("requestfinished", async (r) => {
    const u = new URL(r.url());
    if (u.origin === new URL(base).origin && !streamed(u)) {
      const res = await r.response().catch(() => null);
      w.calls.push({ method: r.method(), path: u.pathname, status: res ? res.status() : 0 });
    }
    done(r);
  });
  return w;
}

// Until what the page asked on opening is answered: every request made
// by the time it showed what it waits for, and in the half second after
// (a page's polls, later, are not waited for).
async function settle(page, w) {
  await page.waitForTimeout(500);
  const opening = [...w.inflight];
  const t0 = Date.now();
  while (opening.some((r) => w.inflight.has(r))) {
    if (Date.now() - t0 > 60000) throw new Error(`requests still in flight: ${opening.filter((r) => w.inflight.has(r)).map((r) => r.url()).join(", ")}`);
    await page.waitForTimeout(100);
  }
}

const toolOf = (p) => p.replace(/^.*\/tools\//, "");
const isCall = (p) => /^\/(orgs\/[^/]+\/)?api\//.test(p);

// One page load checked: what it asked, what it shows, how wide it is.
async function visit(page, w, who, path, ready) {
  w.calls = [];
  // What the last document still had in flight goes with it; a navigation
  // does not always report those requests ended.
  w.inflight.clear();
  await page.goto(base + path);
  await page.waitForSelector(ready ?? "main h1");
  await page.waitForFunction(() => !document.querySelector("main .loading"), null, { timeout: 60000 }).catch(() => {});
  await settle(page, w);
  const refused = w.calls.filter((c) => c.status >= 400 && c.status < 500 && !LOGO.test(c.path));
  expect(refused.length === 0, `${who} ${path}: the page's own requests were refused: ${refused.map((c) => `${c.status} ${c.method} ${c.path}`).join(", ")}`);
  const shown = await page.evaluate(() => ({
    errors: [...document.querySelectorAll("[data-testid=error], .error, [role=alert]")].map((e) => e.textContent.trim()).filter(Boolean),
    raw: /\bforbidden: |\[object Object\]/.test(document.body.innerText),
    wide: document.documentElement.scrollWidth,
    view: document.documentElement.clientWidth,
    mains: document.querySelectorAll("main, [role=main]").length,
    missing: document.querySelectorAll("[data-testid=lazy-missing]").length,
  }));
  expect(shown.errors.length === 0, `${who} ${path} shows an error box: ${shown.errors.join(" | ")}`);
  expect(!shown.raw, `${who} ${path} shows a raw refusal or an unread object`);
  expect(shown.wide <= shown.view, `${who} ${path} is ${shown.wide} px wide on a ${shown.view} px screen`);
  expect(shown.mains === 1, `${who} ${path} has ${shown.mains} main landmarks`);
  expect(shown.missing === 0, `${who} ${path} misses a part of the page`);
  const counts = {};
  for (const c of w.calls) if (isCall(c.path)) counts[toolOf(c.path)] = (counts[toolOf(c.path)] ?? 0) + 1;
  j.timings.calls[`${who} ${path}`] = counts;
  return counts;
}

const shotName = (who, path) => `console-${who}${path.replace(/^\/orgs\/default/, "").replace(/[^A-Za-z0-9]+/g, "-")}`;

j.timings.calls = {};

// What every role may open: the menu's pages and those they lead to.
const stackTabs = ["", "/deployments", "/logs", "/config", "/domains", "/terminal"].map((t) => `/orgs/default/stacks/shop${t}`);
const appTabs = ["", "/environment", "/logs", "/processes", "/terminal", "/jobs", "/settings"].map((t) => `/orgs/default/apps/who${t}`);
const details = [
  ...stackTabs,
  "/orgs/default/stacks/shop/edit",
  ...appTabs,
  "/orgs/default/sandboxes/box1",
  "/orgs/default/workspaces/ws1",
  "/orgs/default/volumes/data1",
  "/orgs/default/monitors/web",
  "/orgs/default/history",
  "/orgs/default/templates/builtin%2Fghost",
  "/account",
];

async function walk(page, w, who, extra, axe = true) {
  const menu = await page.$$eval("nav[aria-label=Main] a", (as) => as.map((x) => new URL(x.href).pathname));
  for (const path of [...menu, ...extra]) {
    await visit(page, w, who, path);
    if (axe) await j.check(page, shotName(who, path));
    await page.setViewportSize(PHONE);
  }
  return menu;
}

let a = null;
let aw = null;
let m = null;
let replica = "";

if (owner) {
  // ---- the owner, a platform admin -----------------------------------------
  a = await j.page("admin", PHONE);
  aw = watch(a);
  a.on("dialog", (d) => d.accept());
  await j.step("the owner signs in at phone width", async () => {
    await signIn(a, base, adminEmail, password);
  }, a);

  await j.step("the menu folds into a button on a phone and opens grouped, the page marked", async () => {
    await a.goto(`${org}/stacks`);
    await a.waitForSelector("[data-testid=stack-list]");
    expect(!(await a.isVisible("nav[aria-label=Main]")), "the menu is open on a phone before it is asked for");
    // Two rows: the menu button and the name, then the account's controls
    // (a third while live updates say they reconnect).
    const head = await a.evaluate(() => ({
      h: document.querySelector("header.top").getBoundingClientRect().height,
      live: document.querySelector("[data-testid=stream-state]")?.textContent ?? "",
    }));
    expect(head.h <= (head.live ? 140 : 110), `the top bar is ${head.h} px tall on a phone`);
    await a.click("[data-testid=menu-button]");
    await a.waitForSelector("nav[aria-label=Main] a[href$='/stacks'][aria-current=page]");
    const groups = await a.$$eval("nav[aria-label=Main] .nav-group-label", (ps) => ps.map((p) => p.textContent));
    expect(JSON.stringify(groups) === JSON.stringify(["Run", "Data", "Watch", "Org", "Platform"]), `the menu's groups are ${groups}`);
    expect((await a.getAttribute("[data-testid=menu-button]", "aria-expanded")) === "true", "the menu button does not say it is open");
    await a.click("nav[aria-label=Main] >> text=Backups");
    await a.waitForURL("**/orgs/default/backups");
    expect(!(await a.isVisible("nav[aria-label=Main]")), "the menu stays open after a move");
    await a.setViewportSize({ width: 1440, height: 900 });
    expect(await a.isVisible("nav[aria-label=Main]"), "the side navigation is not beside the page at 1440 px");
    const top = await a.evaluate(() => document.querySelector("header.top").getBoundingClientRect().height);
    expect(top <= 70, `the top bar is ${top} px tall at 1440 px`);
    await a.setViewportSize(PHONE);
  }, a);

  await j.step("every page of the owner's, at 390 px and 1440 px: nothing refused, no error box, nothing wider than the phone", async () => {
    await a.goto(`${org}/overview`);
    await a.waitForSelector("[data-testid=menu-button]");
    const menu = await walk(a, aw, "admin", [...details, "/orgs/default/stacks/new", "/orgs/default/apps/new", "/orgs/default/sandboxes/new"]);
    expect(menu.includes("/host") && menu.includes("/servers"), `a platform admin's menu lacks Host or Servers: ${menu}`);
    expect(menu.includes("/orgs/default/audit"), "an owner's menu lacks the audit log");
    // The instances list leads to a replica's page.
    await visit(a, aw, "admin", "/orgs/default/instances", "[data-testid=instance-list]");
    replica = await a.$eval("[data-testid^=instance-shop-web-] a", (x) => x.textContent);
    await visit(a, aw, "admin", `/orgs/default/instances/${replica}`, "[data-testid=instance-facts]");
    await j.check(a, shotName("admin", "/instances/replica"));
  }, a);

  await j.step("the Host page of a platform admin who is not a superadmin shows what a platform admin may read", async () => {
    await visit(a, aw, "admin", "/host", "[data-testid=host-gauges]");
    expect(!aw.calls.some((c) => c.path.endsWith("/host_monitor")), "the page asked host_monitor, a superadmin's");
    expect((await text(a, "[data-testid=host-history-note]")).includes("superadmins"), "the page does not say whose the host's history is");
  }, a);

  await j.step("the servers page names each address it leaves from with its route", async () => {
    // The simulator's host has no route out: its answer is given an address
    // and its route as the daemon writes them.
    await a.route("**/api/v1/tools/server_list", async (route) => {
      const r = await route.fetch();
      const body = await r.json();
      if (body?.result && !(body.result.suggested_allow_from ?? []).length) {
        body.result.suggested_allow_from = [{ address: "192.0.2.10", via: "default route" }];
      }
      await route.fulfill({ response: r, json: body });
    });
    await visit(a, aw, "admin", "/servers", "[data-testid=servers], [data-testid=add-server], h1");
    const hint = await text(a, "#f-server-allow-hint");
    expect(hint.includes("(") && !hint.includes("[object Object]"), `the servers page says: ${hint}`);
    expect(/This control plane leaves from \S+ \([^)]+\)/.test(hint), `the servers page says: ${hint}`);
    await a.unroute("**/api/v1/tools/server_list");
  }, a);

  await j.step("the stacks list asks a bounded number of calls and links the apps' stack to its app", async () => {
    const counts = await visit(a, aw, "admin", "/orgs/default/stacks", "[data-testid=stack-list]");
    const rows = await a.$$eval("[data-testid=stack-list] tbody tr", (trs) => trs.length);
    expect((counts.stack_deployments ?? 0) <= rows, `${counts.stack_deployments} stack_deployments calls for ${rows} rows`);
    await a.waitForSelector("[data-testid=stack-store-production] a[href$='/apps/who']", { state: "attached" });
    j.timings.stacks_list = { rows, stack_deployments: counts.stack_deployments ?? 0 };
  }, a);

  await j.step("the audit log lists changes, reads on asking, its filters kept in the address", async () => {
    await a.setViewportSize({ width: 1440, height: 900 });
    await visit(a, aw, "admin", "/orgs/default/audit", "[data-testid=audit-rows]");
    const reads = await a.evaluate(async () => {
      const r = await fetch("/api/v1/tools", { headers: { Accept: "application/json" } });
      return (await r.json()).tools.filter((t) => t.annotations?.readOnlyHint === true).map((t) => t.name);
    });
    const actions = () => a.$$eval("[data-testid=audit-rows] tbody tr td:nth-child(3)", (tds) => tds.map((t) => t.textContent));
    const changes = await actions();
    expect(changes.length > 0, "the audit log shows no change");
    const readShown = changes.filter((x) => reads.includes(x));
    expect(readShown.length === 0, `the changes-only log shows reads: ${readShown.slice(0, 5)}`);
    await a.check("[data-testid=audit-reads]");
    await a.waitForURL(/reads=1/);
    await a.waitForFunction((rs) => [...document.querySelectorAll("[data-testid=audit-rows] tbody tr td:nth-child(3)")].some((t) => rs.includes(t.textContent)), reads);
    await a.fill("#f-audit-action", "stack_*");
    await a.click("[data-testid=audit-filters] button[type=submit]");
    await a.waitForURL(/action=stack_/);
    await a.reload();
    await a.waitForSelector("[data-testid=audit-rows]");
    expect((await a.inputValue("#f-audit-action")) === "stack_*", "the filter is gone after a reload");
    expect(await a.isChecked("[data-testid=audit-reads]"), "the reads switch is gone after a reload");
    const filtered = await actions();
    expect(filtered.length > 0 && filtered.every((x) => x.startsWith("stack_")), `the filtered log shows ${filtered.slice(0, 5)}`);
    // Each entry's button is named with the word it shows.
    const names = await a.$$eval("[data-testid=audit-rows] button", (bs) => bs.map((b) => [b.textContent, b.getAttribute("aria-label") ?? ""]));
    expect(names.every(([t, l]) => !l || l.includes(t)), "an entry's button is named without its visible word");
    await j.check(a, "console-admin-audit-filtered");
    await a.setViewportSize(PHONE);
  }, a);

  await j.step("the overview shows one row per happening", async () => {
    await visit(a, aw, "admin", "/orgs/default/overview", "[data-testid=overview-events]");
    await a.waitForSelector("[data-testid=overview-events] >> text=deployment 1 done");
    const rows = await a.$$eval("[data-testid=overview-events] [data-testid=event-row]", (ls) => ls.map((l) => l.textContent));
    const done = rows.filter((r) => /app who: deployment 1:? done/.test(r));
    expect(done.length === 1, `the deployment's end shows ${done.length} times: ${done.join(" | ")}`);
    const logLines = rows.filter((r) => /app who: #\d+:/.test(r));
    expect(logLines.length === 0, `the feed repeats the deployment's log: ${logLines.slice(0, 3).join(" | ")}`);
  }, a);

  await j.step("the stack editor opens the file as it was written, and says when it has only the resolved one", async () => {
    await visit(a, aw, "admin", "/orgs/default/stacks/shop/edit", "[data-testid=stack-editor] .cm-content");
    const shown = await text(a, "[data-testid=stack-editor] .cm-content");
    expect(shown.includes("# the shop's one service") && shown.includes("$$HOME"), `the editor shows: ${shown.slice(0, 300)}`);
    expect(!(await a.$("[data-testid=resolved-note]")), "a file kept as written is called resolved");
    await visit(a, aw, "admin", "/orgs/default/stacks/greeter/edit", "[data-testid=stack-editor] .cm-content");
    await a.waitForSelector("[data-testid=resolved-note]");
  }, a);

  await j.step("response times read as times, never 0 ms", async () => {
    await visit(a, aw, "admin", "/orgs/default/monitors/web", "[data-testid=response-chart]");
    const body = await a.evaluate(() => document.body.innerText);
    expect(!/(^|[^.\d])0 ms/.test(body), "a response time reads 0 ms");
    expect(/(< 1|\d+(\.\d)?) ms/.test(await text(a, "[data-testid=response-chart] figcaption")), "the chart gives no response time");
  }, a);
}

if (others) {
  // ---- a member --------------------------------------------------------------
  m = await j.page("member", PHONE);
  const mw = watch(m);
  m.on("dialog", (d) => d.accept());
  await j.step("a member's pages: nothing refused, no error box", async () => {
    await signIn(m, base, memberEmail, password);
    const menu = await walk(m, mw, "member", [...details, "/orgs/default/stacks/new", "/orgs/default/sandboxes/new"], false);
    expect(!menu.includes("/orgs/default/audit"), "a member's menu offers the audit log, its owners' and admins'");
    expect(!menu.includes("/host"), "a member's menu offers the host");
  }, m);

  await j.step("the token form takes what the daemon takes from a member", async () => {
    await visit(m, mw, "member", "/account", "[data-testid=token-form]");
    expect(!(await m.evaluate(() => document.body.innerText.includes("every org"))), "the form offers a token for every org");
    expect((await m.$$eval("select#f-token_org option", (os) => os.map((o) => o.value))).join() === "default", "the org is not picked from the member's orgs");
    await m.fill("#f-token_name", "by-member");
    await m.click("[data-testid=token-form] button[type=submit]");
    await m.waitForSelector("[data-testid=shown-once]");
    await m.click("[data-testid=shown-once-done]");
  }, m);

  await j.step("a job's last run says when it ran", async () => {
    await visit(m, mw, "member", "/orgs/default/apps/who/jobs", "[data-testid=last-run]");
    const said = await text(m, "[data-testid=last-run]");
    expect(/succeeded/.test(said) && /\d{1,2}:\d{2}/.test(said), `the last run reads: ${said}`);
  }, m);

  await j.step("log lines name their instance once", async () => {
    await visit(m, mw, "member", "/orgs/default/stacks/shop/logs", "[data-testid=logs-form]");
    await m.click("[data-testid=logs-form] button[type=submit]");
    await m.waitForFunction(() => (document.querySelector("[data-testid=log-view]")?.textContent || "").includes("shop-web-"));
    const lines = await m.$$eval("[data-testid=log-view] .logline", (ls) => ls.map((l) => l.textContent));
    const twice = lines.filter((l) => (l.match(/shop-web-\d-[0-9a-z]+/g) ?? []).length > 1 && new Set(l.match(/shop-web-\d-[0-9a-z]+/g)).size === 1);
    expect(lines.length > 0 && twice.length === 0, `lines name their instance twice: ${twice.slice(0, 2).join(" | ")}`);
  }, m);

  await j.step("a replica restarted from its page: the page follows its replacement, the old address says so", async () => {
    await visit(m, mw, "member", "/orgs/default/instances", "[data-testid=instance-list]");
    const old = await m.$eval("[data-testid^=instance-shop-web-] a", (x) => x.textContent);
    await visit(m, mw, "member", `/orgs/default/instances/${old}`, "[data-testid=instance-facts]");
    await m.click("[data-testid=restart]");
    await m.waitForURL((u) => u.pathname.startsWith("/orgs/default/instances/shop-web-") && !u.pathname.endsWith(`/${old}`), { timeout: 180000 });
    await m.waitForSelector("[data-testid=instance-facts]");
    await m.goto(`${org}/instances/${old}`);
    await m.waitForSelector("[data-testid=instance-replaced]");
    expect(await m.$("[data-testid=instance-replaced] a[href$='/stacks/shop']"), "the old address does not link the service");
    const next = await m.getAttribute("[data-testid=replacement-link]", "href");
    expect(next && !next.endsWith(`/${old}`), `the old address links ${next}`);
    expect(!(await m.evaluate(() => document.body.innerText.includes("sandbox"))), "a replica is called a sandbox");
    await j.check(m, "console-member-replica-replaced");
  }, m);

  await j.step("an app restarted from its header, its progress shown", async () => {
    await visit(m, mw, "member", "/orgs/default/apps/who", "[data-testid=app-restart]");
    await m.click("[data-testid=app-restart]");
    await m.waitForSelector("[data-testid=long-call] >> text=restart of who");
    await m.waitForSelector("[data-testid=toast] >> text=who restarted", { timeout: 180000 });
    await m.waitForSelector("[data-testid=app-state][data-state=converged], [data-testid=app-state][data-state=running]");
  }, m);

  await j.step("the menu by keyboard alone on a phone", async () => {
    await m.goto(`${org}/overview`);
    await m.waitForSelector("[data-testid=menu-button]");
    await m.focus("body");
    await tabTo(m, "the menu button", focusedIs, "[data-testid=menu-button]");
    await m.keyboard.press("Enter");
    await m.waitForSelector("nav[aria-label=Main] a[href$='/stacks']");
    await tabTo(m, "Stacks in the menu", focusedIs, "nav[aria-label=Main] a[href$='/stacks']");
    await m.keyboard.press("Enter");
    await m.waitForURL("**/orgs/default/stacks");
    await m.waitForSelector("[data-testid=stack-list]");
    await m.click("[data-testid=menu-button]");
    await m.waitForSelector("nav[aria-label=Main]");
    await m.keyboard.press("Escape");
    await m.waitForSelector("nav[aria-label=Main]", { state: "hidden" });
  }, m);

  // ---- a viewer ---------------------------------------------------------------
  const v = await j.page("viewer", PHONE);
  const vw = watch(v);
  await j.step("a viewer's pages: no raw refusal, no control the daemon would refuse", async () => {
    await signIn(v, base, viewerEmail, password);
    // axe saw every page at the owner's walk; the viewer's pages are those
    // with less on them.
    const menu = await walk(v, vw, "viewer", [...details, "/orgs/default/sandboxes/new"], false);
    expect(!menu.includes("/orgs/default/audit"), "a viewer's menu offers the audit log");
    for (const [path, control] of [
      ["/orgs/default/workspaces/ws1", "[data-testid=publish-port], [data-testid=terminal-open], [data-testid=ws-stop]"],
      ["/orgs/default/sandboxes/new", "[data-testid=create-form]"],
      ["/orgs/default/sandboxes", "[data-testid=new-sandbox]"],
      ["/orgs/default/sandboxes/box1", "[data-testid=stop], [data-testid=exec-form], [data-testid=extend-form]"],
      ["/orgs/default/stacks", "[data-testid=new-stack]"],
      ["/orgs/default/apps/who", "[data-testid=app-restart]"],
    ]) {
      await visit(v, vw, "viewer", path);
      expect(!(await v.$(control)), `${path} offers a viewer ${control}`);
    }
    await visit(v, vw, "viewer", "/orgs/default/audit", "[data-testid=audit-refused]");
    expect((await text(v, "[data-testid=audit-refused]")).includes("Only the org's owners and admins"), "the audit page does not say whose it is");
  }, v);

  // ---- nobody signed in -------------------------------------------------------
  await j.step("the setup, invitation and sign-in pages ask nothing that is refused", async () => {
    const ctx = await j.browser.newContext({ viewport: PHONE });
    const p = await ctx.newPage();
    const said = [];
    p.on("console", (c) => c.type() === "error" && said.push(c.text()));
    const pw = watch(p);
    for (const [path, ready] of [
      ["/setup", "main h1"],
      [`/invite#${invitation}`, "[data-testid=invite-summary]"],
      ["/login", "[data-testid=login-form]"],
    ]) {
      pw.calls = [];
      await p.goto(base + path);
      await p.waitForSelector(ready);
      await settle(p, pw);
      const refused = pw.calls.filter((c) => c.status >= 400);
      expect(refused.length === 0, `${path.replace(/#.*/, "")} asked what was refused: ${refused.map((c) => `${c.status} ${c.path}`).join(", ")}`);
    }
    expect(said.length === 0, `console errors: ${said.join(" | ")}`);
    await ctx.close();
  }, m);
}

await j.step("every page sends each tool only the arguments it publishes", async () => {
  const published = await (a ?? m).evaluate(async () => {
    const r = await fetch("/api/v1/tools", { headers: { Accept: "application/json" } });
    return Object.fromEntries((await r.json()).tools.map((t) => [t.name, Object.keys(t.inputSchema?.properties ?? {})]));
  });
  const wrong = [];
  for (const [tool, keys] of sent) {
    if (!published[tool]) wrong.push(`${tool} (not a tool)`);
    else for (const k of keys) if (!published[tool].includes(k)) wrong.push(`${tool}.${k}`);
  }
  j.timings.tools_called = sent.size;
  expect(wrong.length === 0, `arguments no tool publishes: ${wrong.join(", ")}`);
}, a ?? m);

await j.finish();
