// A member's and a viewer's journeys through the monitors and notifications
// pages, in chromium against kyv serve on the simulator: an e-mail channel
// to the test's SMTP receiver and its test message, a webhook channel whose
// URL is typed as a secret value and kept out of the URL, storage, console
// and page, and which is then given a second rule, shown with both after a
// reload, and loses its first; an HTTP monitor on a server this script runs, shown up, then
// down without a reload once the server stops, with the failed checks
// marked on its chart; the down notification shown sent in the channel's
// deliveries. The viewer is offered no change, and a change forced through
// shows the daemon's refusal. Every page is checked with axe at phone and
// desktop widths.
//
// Usage: node ops_watch.mjs BASE_URL NODE_MODULES_DIR SCREENSHOT_DIR MEMBER_EMAIL VIEWER_EMAIL PASSWORD SITE_PORT SMTP_PORT
// Prints its steps on standard error and one JSON line on standard output:
// {ok, failed, steps, problems, axe, timings}.
import http from "node:http";
import { expect, forced, journey, signIn, text } from "./journey.mjs";

const [base, modules, shots, memberEmail, viewerEmail, password, sitePort, smtpPort] = process.argv.slice(2);
const j = await journey(modules, shots);
const m = await j.page("member");
const org = `${base}/orgs/default`;

// The monitored site: 200 "ok" until it is closed.
const sockets = new Set();
const site = http.createServer((_req, res) => {
  res.writeHead(200, { "Content-Type": "text/plain", Connection: "close" });
  res.end("ok");
});
site.on("connection", (s) => {
  sockets.add(s);
  s.on("close", () => sockets.delete(s));
});
await new Promise((resolve) => site.listen(Number(sitePort), "127.0.0.1", resolve));

let loads = 0;
m.on("load", () => loads++);
const consoleText = [];
m.on("console", (msg) => consoleText.push(msg.text()));
const typedSecret = "https://hooks.example.com/T0ps3cr3t-hook-value";

await j.step("the member signs in and opens the notifications page", async () => {
  await signIn(m, base, memberEmail, password);
  await m.goto(`${org}/notifications`);
  await m.waitForSelector("[data-testid=new-channel]");
  await j.check(m, "notifications-empty");
}, m);

await j.step("an e-mail channel to the receiver takes monitor events", async () => {
  await m.click("[data-testid=new-channel]");
  await m.fill("#f-create-channel-name", "mail");
  await m.selectOption("#f-create-channel-type", "email");
  await m.fill("#f-create-channel-host", "127.0.0.1");
  await m.fill("#f-create-channel-port", smtpPort);
  await m.selectOption("#f-create-channel-tls", "none");
  await m.fill("#f-create-channel-from", "kyv@example.com");
  await m.fill("#f-create-channel-to", "ops@example.com");
  await m.fill("#f-create-channel-rule0-events", "monitor.*");
  await j.check(m, "notifications-new-channel");
  await m.click("[data-testid=create-channel] button[type=submit]");
  await m.waitForSelector("[data-testid=channel-mail]");
  const said = await text(m, "[data-testid=channel-mail]");
  expect(said.includes("e-mail to ops@example.com via 127.0.0.1"), `the channel reads ${JSON.stringify(said)}`);
  expect(said.includes("monitor.*"), `the channel's rules read ${JSON.stringify(said)}`);
}, m);

await j.step("a test message is sent and shown in its deliveries", async () => {
  await m.dblclick("[data-testid=test-mail]");
  await m.waitForSelector("[data-testid=tested-mail]");
  const said = await text(m, "[data-testid=tested-mail]");
  expect(said.startsWith("Test sent"), `the test reads ${JSON.stringify(said)}`);
  await m.waitForSelector("[data-testid=deliveries-mail] [data-testid=delivery-test][data-state=sent]");
  const tests = await m.$$("[data-testid=deliveries-mail] [data-testid=delivery-test]");
  expect(tests.length === 1, `a double click sent ${tests.length} tests`);
}, m);

await j.step("a secret typed for a webhook stays out of the URL, storage, console and page", async () => {
  await m.click("[data-testid=new-channel]");
  await m.fill("#f-create-channel-name", "hook");
  await m.fill("#f-create-channel-url_secret", "hook.url");
  await m.fill("#f-create-channel-url_secret-value", typedSecret);
  await m.fill("#f-create-channel-rule0-events", "test");
  await m.click("[data-testid=create-channel] button[type=submit]");
  await m.waitForSelector("[data-testid=channel-hook]");
  const said = await text(m, "[data-testid=channel-hook]");
  expect(said.includes("URL in secret hook.url"), `the channel reads ${JSON.stringify(said)}`);
  const where = async () => ({
    url: m.url(),
    html: await m.content(),
    inputs: await m.$$eval("input", (is) => is.map((i) => i.value).join("\n")),
    storage: await m.evaluate(() => JSON.stringify({ ...localStorage }) + JSON.stringify({ ...sessionStorage })),
    console: consoleText.join("\n"),
  });
  for (const [k, v] of Object.entries(await where())) expect(!v.includes(typedSecret), `the typed secret is in the ${k}`);
  await m.goto(`${org}/monitors`);
  await m.waitForSelector("[data-testid=monitor-table]");
  for (const [k, v] of Object.entries(await where())) expect(!v.includes(typedSecret), `after leaving, the typed secret is in the ${k}`);
}, m);

await j.step("a channel saved with two rules shows both after a reload, and loses the one removed", async () => {
  await m.goto(`${org}/notifications`);
  await m.click("[data-testid=edit-hook]");
  const form = "[data-testid=edit-form-hook]";
  await m.waitForSelector(`${form} [data-testid=edit-form-hook-rule-0]`);
  expect((await m.inputValue("#f-edit-form-hook-rule0-events")) === "test", "the edit form does not show the channel's rule");
  await m.click("[data-testid=edit-form-hook-add-rule]");
  await m.fill("#f-edit-form-hook-rule1-events", "deploy.*, *.failed");
  await m.fill("#f-edit-form-hook-rule1-stacks", "shop, blog");
  await m.fill("#f-edit-form-hook-rule1-projects", "bench");
  await j.check(m, "notifications-two-rules");
  await m.click(`${form} button[type=submit]`);
  await m.waitForSelector(form, { state: "detached" });
  await m.reload();
  await m.waitForSelector("[data-testid=rules-hook] li:nth-child(2)");
  const shown = await m.$$eval("[data-testid=rules-hook] li", (ls) => ls.map((l) => l.textContent));
  expect(
    shown.length === 2 && shown[0] === "test" && shown[1] === "deploy.*, *.failed; projects bench; stacks shop, blog",
    `the channel shows its rules as ${JSON.stringify(shown)}`,
  );
  await m.click("[data-testid=edit-hook]");
  await m.waitForSelector("[data-testid=edit-form-hook-rule-1]");
  const typed = await Promise.all(["rule0-events", "rule1-events", "rule1-projects", "rule1-apps", "rule1-stacks"].map((k) => m.inputValue(`#f-edit-form-hook-${k}`)));
  expect(JSON.stringify(typed) === JSON.stringify(["test", "deploy.*, *.failed", "bench", "", "shop, blog"]), `the edit form reads ${JSON.stringify(typed)}`);
  await m.click("[data-testid=edit-form-hook-remove-rule-0]");
  expect((await m.inputValue("#f-edit-form-hook-rule0-events")) === "deploy.*, *.failed", "removing the first rule did not move the second up");
  await m.click(`${form} button[type=submit]`);
  await m.waitForSelector(form, { state: "detached" });
  await m.reload();
  await m.waitForSelector("[data-testid=channel-hook]");
  const left = await text(m, "[data-testid=rules-hook]");
  expect(left === "Events: deploy.*, *.failed; projects bench; stacks shop, blog", `after the removal the channel reads ${JSON.stringify(left)}`);
  await m.goto(`${org}/monitors`);
  await m.waitForSelector("[data-testid=monitor-table]");
}, m);

await j.step("an HTTP monitor on the local server is created and goes up", async () => {
  await j.check(m, "monitors-empty");
  await m.click("[data-testid=new-monitor]");
  await m.fill("#f-create-monitor-name", "web");
  await m.fill("#f-create-monitor-url", `http://127.0.0.1:${sitePort}/health`);
  await m.fill("#f-create-monitor-interval", "30");
  await m.fill("#f-create-monitor-failure_threshold", "1");
  await m.fill("#f-create-monitor-recovery_threshold", "1");
  await j.check(m, "monitors-new");
  await m.click("[data-testid=create-monitor] button[type=submit]");
  await m.waitForURL("**/monitors/web");
  await m.waitForSelector("[data-testid=monitor-state][data-state=up]");
  await m.waitForSelector("[data-testid=response-chart] svg[data-points]:not([data-points='0'])");
  await m.goto(`${org}/monitors`);
  await m.waitForSelector("[data-testid=monitor-web] [data-testid=state-web][data-state=up]");
  await m.waitForSelector("[data-testid=bar-web]");
  await j.check(m, "monitors-up");
}, m);

await j.step("the server stops: the page shows the monitor down without a reload and marks the failed checks", async () => {
  await m.click("[data-testid=monitor-web] a");
  await m.waitForSelector("[data-testid=monitor-state][data-state=up]");
  const before = loads;
  await new Promise((resolve) => {
    site.close(resolve);
    for (const s of sockets) s.destroy();
  });
  await m.waitForSelector("[data-testid=monitor-state][data-state=down]", { timeout: 120000 });
  await m.waitForSelector("[data-testid=response-chart] [data-testid=failed-mark]");
  const failed = Number(await m.getAttribute("[data-testid=response-chart] svg", "data-failed"));
  expect(failed >= 1, `the chart marks ${failed} failed checks`);
  const label = (await m.getAttribute("[data-testid=response-chart] svg", "aria-label")) ?? "";
  expect(/\d+ failed/.test(label) && !label.includes(" 0 failed"), `the chart reads ${JSON.stringify(label)}`);
  await m.waitForSelector("[data-testid=bar-web]:not([data-failed='0'])");
  expect(loads === before, `the page was loaded ${loads - before} more times`);
  await j.check(m, "monitor-down");
}, m);

await j.step("the down notification is shown sent in the channel's deliveries", async () => {
  await m.goto(`${org}/notifications`);
  await m.waitForSelector("[data-testid=deliveries-mail] [data-testid='delivery-monitor.down'][data-state=sent]", { timeout: 60000 });
  await j.check(m, "notifications-sent");
}, m);

const v = await j.page("viewer");
await j.step("a viewer is offered no change", async () => {
  await signIn(v, base, viewerEmail, password);
  await v.goto(`${org}/monitors`);
  await v.waitForSelector("[data-testid=monitor-web]");
  expect((await v.$$("[data-testid=new-monitor]")).length === 0, "the list offers a viewer New monitor");
  expect((await v.$$("[data-testid=monitor-settings]")).length === 0, "the list offers a viewer the settings");
  await j.check(v, "monitors-viewer");
  await v.goto(`${org}/monitors/web`);
  await v.waitForSelector("[data-testid=monitor-state]");
  for (const c of ["pause", "resume", "edit-monitor", "delete-monitor"]) {
    expect((await v.$$(`[data-testid=${c}]`)).length === 0, `the monitor page offers a viewer ${c}`);
  }
  await j.check(v, "monitor-viewer");
  await v.goto(`${org}/notifications`);
  await v.waitForSelector("[data-testid=channel-mail]");
  for (const c of ["new-channel", "test-mail", "edit-mail", "delete-mail", "toggle-mail", "notification-settings"]) {
    expect((await v.$$(`[data-testid=${c}]`)).length === 0, `the notifications page offers a viewer ${c}`);
  }
  await v.waitForSelector("[data-testid=deliveries-mail] [data-testid='delivery-monitor.down']");
  await j.check(v, "notifications-viewer");
}, v);

await j.step("a change a viewer forces shows the daemon's refusal", async () => {
  const direct = await forced(v, "monitor_pause", { name: "web" });
  expect(direct.status === 403 && direct.body?.error === "forbidden", `a forced pause answered ${JSON.stringify(direct)}`);
  await v.route("**/api/v1/tools/whoami", async (route) => {
    const r = await route.fetch();
    const body = await r.json();
    for (const mm of body.result.memberships) mm.role = "member";
    await route.fulfill({ response: r, json: body });
  });
  await v.goto(`${org}/monitors/web`);
  await v.waitForSelector("[data-testid=pause]");
  await v.click("[data-testid=pause]");
  await v.waitForSelector("[data-testid=monitor-page] [data-testid=error]");
  const said = await text(v, "[data-testid=monitor-page] [data-testid=error]");
  expect(said === direct.body.message, `the page showed ${JSON.stringify(said)}, the daemon said ${JSON.stringify(direct.body.message)}`);
  await v.goto(`${org}/notifications`);
  await v.waitForSelector("[data-testid=test-mail]");
  await v.click("[data-testid=test-mail]");
  await v.waitForSelector("[data-testid=channel-mail] [data-testid=error]");
  const test = await text(v, "[data-testid=channel-mail] [data-testid=error]");
  expect(test.includes("a viewer in org default only reads"), `the test showed ${JSON.stringify(test)}`);
  await v.unroute("**/api/v1/tools/whoami");
}, v);

await j.step("the member deletes the monitor with one call", async () => {
  await m.goto(`${org}/monitors/web`);
  await m.waitForSelector("[data-testid=delete-monitor]");
  await m.click("[data-testid=delete-monitor]");
  await m.fill("[data-testid=delete-monitor-dialog] input", "web");
  let deletes = 0;
  m.on("request", (r) => {
    if (r.url().endsWith("/tools/monitor_delete")) deletes++;
  });
  await m.dblclick("[data-testid=delete-monitor-dialog] button[type=submit]");
  await m.waitForURL("**/monitors");
  await m.waitForSelector("[data-testid=monitor-table]");
  expect(deletes === 1, `the delete sent ${deletes} calls`);
}, m);

site.close();
await j.finish();
