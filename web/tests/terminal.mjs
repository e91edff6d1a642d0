// A workspace's named terminal session in chromium: a member signs in,
// opens the session from the workspace's page, sets a variable, reloads
// the page, reopens the session and finds it; then renames and ends it
// from the page, and publishes a port and opens its preview in a new tab.
// The screen is read from xterm.js's rows.
//
// Usage: node terminal.mjs BASE_URL NODE_MODULES_DIR EMAIL PASSWORD SCREENSHOT_DIR
// Prints one JSON line: {ok, failed, steps, problems, axe, preview}.
import fs from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";

const [base, modules, email, password, shots] = process.argv.slice(2);
const require = createRequire(modules + "/");
const { chromium } = require("playwright-core");
let AxeBuilder = null;
try {
  ({ AxeBuilder } = require("@axe-core/playwright"));
} catch {
  // axe is the web build's; without it the run checks the rest.
}

fs.mkdirSync(shots, { recursive: true });
const args = process.getuid && process.getuid() === 0 ? ["--no-sandbox"] : [];
const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", args, headless: true });
const out = { ok: false, failed: null, steps: [], problems: [], axe: [] };
const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
const page = await context.newPage();
page.setDefaultTimeout(60000);
page.on("console", (m) => {
  if (m.type() === "error" && !m.text().startsWith("Failed to load resource")) out.problems.push(`console: ${m.text()}`);
});
page.on("pageerror", (e) => out.problems.push(`page: ${e.message}`));
await page.addInitScript(() => {
  document.addEventListener("securitypolicyviolation", (e) => {
    console.error(`CSP violation: ${e.violatedDirective} ${e.blockedURI}`);
  });
});

async function step(name, f) {
  if (out.failed) return;
  try {
    await f();
    out.steps.push(name);
  } catch (e) {
    out.failed = `${name}: ${e.message}`;
    await page.screenshot({ path: path.join(shots, `terminal-failed-${name.replace(/\W+/g, "-")}.png`), fullPage: true }).catch(() => {});
  }
}
const screen = () => page.evaluate(() => document.querySelector(".xterm-rows")?.textContent || "");
async function screenHas(text) {
  await page.waitForFunction((t) => (document.querySelector(".xterm-rows")?.textContent || "").includes(t), text);
}
async function type(line) {
  await page.click("[data-testid=terminal]");
  await page.keyboard.type(line);
}
const workspacePage = `${base}/orgs/acme/sandboxes/workspace`;

await step("sign in", async () => {
  await page.goto(`${base}/login`);
  await page.fill("#f-email", email);
  await page.fill("#f-password", password);
  await page.press("#f-password", "Enter");
  await page.waitForURL("**/orgs/**");
});

await step("a named session in the workspace", async () => {
  await page.goto(workspacePage);
  await page.waitForSelector("[data-testid=new-session]");
  await page.fill("[data-testid=new-session] input", "main");
  await page.click("[data-testid=new-session] button[type=submit]");
  await page.waitForSelector(".xterm-rows");
  await type("echo U=$(id -un) P=$(pwd)\n");
  await screenHas("U=dev P=/home/dev");
  await type("export X=$((40+1)); echo set-$X\n");
  await screenHas("set-41");
  if (AxeBuilder) {
    const r = await new AxeBuilder({ page }).analyze();
    for (const v of r.violations) {
      if (v.impact === "serious" || v.impact === "critical") out.axe.push(`${v.id} (${v.impact}): ${v.help}`);
    }
  }
  await page.screenshot({ path: path.join(shots, "workspace-terminal-1440.png"), fullPage: true });
});

await step("the session outlives a reload", async () => {
  await page.reload();
  await page.waitForSelector("[data-testid=open-main]");
  await page.click("[data-testid=open-main]");
  await page.waitForSelector(".xterm-rows");
  await type("echo got-$X\n");
  await screenHas("got-41");
  await page.click("[data-testid=terminal-close]");
});

await step("rename and end it from the page", async () => {
  await page.fill("[data-testid=rename-main] input", "build 2");
  await page.click("[data-testid=rename-main] button[type=submit]");
  await page.waitForSelector("[data-testid='session-build 2']");
  page.once("dialog", (d) => d.accept());
  await page.click("[data-testid='end-build 2']");
  await page.waitForSelector("text=No named sessions yet.");
});

await step("a port published and previewed from the page", async () => {
  await page.fill("[data-testid=publish-port] #f-ws_port", "3000");
  await page.click("[data-testid=publish-port] button[type=submit]");
  await page.waitForSelector("[data-testid=port-3000] >> text=preview only");
  const [popup] = await Promise.all([context.waitForEvent("page"), page.click("[data-testid=preview-3000]")]);
  popup.setDefaultTimeout(60000);
  // The ports pass learns the workspace's address within seconds; until
  // then the preview answers "not running" and the cookie lets a reload in.
  const until = Date.now() + 60000;
  let text = "";
  for (;;) {
    await popup.waitForLoadState();
    text = await popup.evaluate(() => document.body?.innerText || "").catch(() => "");
    if (text.includes("hello from the workspace") || Date.now() > until) break;
    if (!text.includes("Opening the preview")) {
      await popup.waitForTimeout(500);
      await popup.reload().catch(() => {});
    } else {
      await popup.waitForURL((u) => !u.pathname.startsWith("/__kyv_preview")).catch(() => {});
    }
  }
  out.preview = { url: popup.url(), text: text.trim() };
  await popup.close();
  if (!text.includes("hello from the workspace")) throw new Error(`the preview showed ${JSON.stringify(text)}`);
  await page.click("[data-testid=unpublish-3000]");
  await page.waitForSelector("text=No published ports.");
});

await step("no credential in browser storage", async () => {
  const stored = await page.evaluate(() => JSON.stringify({ ...localStorage }) + JSON.stringify({ ...sessionStorage }));
  if (stored.includes("kyv_")) throw new Error("a credential was stored by the page");
});

out.screen = out.failed ? await screen().catch(() => "") : undefined;
await browser.close();
out.ok = !out.failed;
console.log(JSON.stringify(out));
