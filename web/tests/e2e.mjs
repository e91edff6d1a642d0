// A new person's first visit, in chromium against a running kyv serve:
// first-run setup, a sandbox made from a YAML service, a command run in it,
// a terminal opened in it, its logs, extending and removing it, a passkey
// when the daemon offers them, signing out and back in. Every page is checked with axe and kept as
// a screenshot at phone and desktop widths.
//
// Usage: node e2e.mjs BASE_URL NODE_MODULES_DIR SETUP_TOKEN SCREENSHOT_DIR
// Prints one JSON line: {ok, failed, steps, problems, axe, timings}.
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";

const [base, modules, setupToken, shots] = process.argv.slice(2);
const require = createRequire(modules + "/");
const { chromium } = require("playwright-core");
const { AxeBuilder } = require("@axe-core/playwright");

fs.mkdirSync(shots, { recursive: true });
const executablePath = execFileSync("sh", ["-c", "command -v chromium || command -v chromium-browser"]).toString().trim();
const args = process.getuid && process.getuid() === 0 ? ["--no-sandbox"] : [];
const browser = await chromium.launch({ executablePath, args, headless: true });

const steps = [];
const problems = [];
const axe = [];
const timings = {};
let failed = null;

const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
const page = await context.newPage();
page.setDefaultTimeout(60000);
page.on("console", (m) => {
  if (m.type() !== "error") return;
  // Refused requests are part of the run (the signed-out probe); the page
  // shows their message itself.
  if (m.text().startsWith("Failed to load resource")) return;
  problems.push(`console: ${m.text()}`);
});
page.on("pageerror", (e) => problems.push(`page: ${e.message}`));
await page.addInitScript(() => {
  document.addEventListener("securitypolicyviolation", (e) => {
    console.error(`CSP violation: ${e.violatedDirective} ${e.blockedURI}`);
  });
});

async function check(name) {
  const r = await new AxeBuilder({ page }).analyze();
  for (const v of r.violations) {
    if (v.impact === "serious" || v.impact === "critical") axe.push(`${name}: ${v.id} (${v.impact}): ${v.help}`);
  }
  for (const [w, h] of [
    [1440, 900],
    [390, 844],
  ]) {
    await page.setViewportSize({ width: w, height: h });
    await page.screenshot({ path: path.join(shots, `${name}-${w}.png`), fullPage: true });
  }
  await page.setViewportSize({ width: 1440, height: 900 });
}

async function step(name, f) {
  if (failed) return;
  try {
    await f();
    steps.push(name);
  } catch (e) {
    failed = `${name}: ${e.message}`;
    await page.screenshot({ path: path.join(shots, `failed-${name.replace(/\W+/g, "-")}.png`), fullPage: true }).catch(() => {});
  }
}

function expect(cond, what) {
  if (!cond) throw new Error(what);
}

const email = "ada@example.com";
const password = "a long enough password 1";
let passkeys = false;

await step("signed out goes to sign-in", async () => {
  await page.goto(base + "/orgs/default/sandboxes");
  await page.waitForSelector("[data-testid=login-form]");
  expect(new URL(page.url()).search === "?next=%2Forgs%2Fdefault%2Fsandboxes", `at ${page.url()}`);
  // No provider is configured here, so none is offered.
  expect((await page.$$("[data-testid^=provider-]")).length === 0, "a provider button without a provider");
  await check("login");
});

await step("setup makes the first admin", async () => {
  await page.goto(`${base}/setup#${setupToken}`);
  await page.waitForSelector("[data-testid=setup-form]");
  expect(!page.url().includes(setupToken), "the token stayed in the address bar");
  await check("setup");
  await page.fill("#f-email", email);
  await page.fill("#f-name", "Ada");
  await page.fill("#f-password", password);
  await page.click("[data-testid=setup-form] button[type=submit]");
  // The org's overview is the start page.
  await page.waitForURL("**/orgs/default/overview");
  await page.waitForSelector("[data-testid=gauge-cpu]");
  await page.click("nav[aria-label=Main] >> text=Sandboxes");
  await page.waitForURL("**/orgs/default/sandboxes");
  await page.waitForSelector("text=No instances here yet.");
  await check("sandboxes-empty");
});

// Reaches a control by Tab alone, as someone without a mouse would.
async function tabTo(text) {
  for (let i = 0; i < 40; i++) {
    await page.keyboard.press("Tab");
    const at = await page.evaluate(() => document.activeElement?.textContent?.trim() || "");
    if (at === text) return;
  }
  throw new Error(`${text} is not reachable with Tab`);
}

await step("a sandbox from YAML", async () => {
  await tabTo("New sandbox");
  await page.keyboard.press("Enter");
  await page.waitForSelector(".cm-content");
  await check("sandbox-new");
  await page.click(".cm-content");
  await page.keyboard.press("Control+A");
  await page.keyboard.press("Delete");
  // Typed line by line: the editor indents after a key of its own.
  await page.keyboard.type("container_name: web1\n");
  await page.keyboard.type("image: base\n");
  const t0 = Date.now();
  await page.click("[data-testid=create-form] button[type=submit]");
  await page.waitForURL("**/orgs/default/sandboxes/web1");
  await page.waitForSelector(".status-running");
  timings.create_ms = Date.now() - t0;
  await check("sandbox");
});

await step("a command and its output", async () => {
  await page.fill("#f-command", "echo hello");
  await page.press("#f-command", "Enter");
  await page.waitForSelector("[data-testid=stdout]");
  expect((await page.textContent("[data-testid=stdout]")).trim() === "hello", "stdout is not hello");
  expect((await page.textContent("[data-testid=exit-code]")) === "0", "exit code is not 0");
  await page.fill("#f-command", `sh -c 'echo "<b>x</b>" 1>&2; exit 3'`);
  await page.press("#f-command", "Enter");
  await page.waitForFunction(() => document.querySelector("[data-testid=exit-code]")?.textContent === "3");
  expect((await page.textContent("[data-testid=stderr]")).includes("<b>x</b>"), "markup was not shown as text");
  expect((await page.$$("[data-testid=stderr] b")).length === 0, "markup became an element");
});

// The terminal pane's screen as text (xterm.js draws its rows as DOM).
async function screenHas(text) {
  await page.waitForFunction((t) => (document.querySelector(".xterm-rows")?.textContent || "").includes(t), text);
}

await step("a terminal in the sandbox", async () => {
  const t0 = Date.now();
  await page.click("[data-testid=open-terminal]");
  await page.waitForSelector(".xterm-rows");
  await page.click("[data-testid=terminal]");
  await page.keyboard.type("echo T=$TERM\n");
  await screenHas("T=xterm-256color");
  timings.terminal_ms = Date.now() - t0;
  await check("terminal");
  await page.keyboard.type("exit 4\n");
  await page.waitForSelector("[data-testid=terminal-end] >> text=exit 4");
  await page.click("[data-testid=terminal-close]");
  await page.waitForSelector("[data-testid=open-terminal]");
});

await step("logs", async () => {
  // A sandbox that supervises nothing has no log: the daemon says so, and
  // the page shows its words.
  await page.click("[data-testid=logs-form] button[type=submit]");
  await page.waitForSelector("[data-testid=logs], [data-testid=logs-form] [data-testid=error]");
});

await step("extend", async () => {
  const before = await page.textContent("[data-testid=expires]");
  await page.fill("#f-by", "2d");
  await page.click("[data-testid=extend-form] button[type=submit]");
  await page.waitForFunction((b) => document.querySelector("[data-testid=expires]")?.textContent !== b, before);
});

await step("a state change reaches the open list", async () => {
  await page.click("text=Sandboxes");
  await page.waitForSelector("[data-testid=row-web1] .status-running");
  const t0 = Date.now();
  await page.evaluate(async () => {
    await fetch("/api/v1/tools/sandbox_stop", {
      method: "POST",
      headers: { "Content-Type": "application/json", Accept: "application/json", "X-Kyv-Csrf": "1" },
      body: JSON.stringify({ name: "web1", force: true }),
    });
  });
  await page.waitForSelector("[data-testid=row-web1] .status-stopped");
  timings.state_change_ms = Date.now() - t0;
  await check("sandboxes");
});

await step("remove", async () => {
  await page.click("[data-testid=row-web1] a");
  await page.waitForSelector("[data-testid=remove]");
  page.once("dialog", (d) => d.accept());
  await page.click("[data-testid=remove]");
  await page.waitForURL("**/orgs/default/sandboxes");
  await page.waitForSelector("text=No instances here yet.");
});

await step("account pages", async () => {
  await page.click("text=Account");
  await page.waitForSelector("[data-testid=whoami]");
  await page.fill("#f-token_name", "ci");
  await page.click("[data-testid=token-form] button[type=submit]");
  await page.waitForSelector("[data-testid=shown-once]");
  expect((await page.textContent("[data-testid=shown-once]")).startsWith("kyv_"), "no token shown");
  const stored = await page.evaluate(() => JSON.stringify({ ...localStorage }) + JSON.stringify({ ...sessionStorage }));
  expect(!stored.includes("kyv_"), "a credential was stored by the page");
  passkeys = await page.evaluate(async () => (await (await fetch("/api/v1/auth/providers")).json()).passkeys === true);
  await check("account");
  await page.click("text=Members");
  await page.waitForSelector("[data-testid=members]");
  await check("members");
});

if (passkeys) {
  await step("a passkey", async () => {
    const cdp = await context.newCDPSession(page);
    await cdp.send("WebAuthn.enable");
    await cdp.send("WebAuthn.addVirtualAuthenticator", {
      options: { protocol: "ctap2", transport: "internal", hasResidentKey: true, hasUserVerification: true, isUserVerified: true },
    });
    await page.click("text=Account");
    await page.fill("#f-passkey_name", "laptop");
    await page.click("[data-testid=passkey-form] button[type=submit]");
    await page.waitForSelector("[data-testid=passkeys] >> text=laptop");
  });
}

await step("sign out and back in", async () => {
  await page.click("[data-testid=signout]");
  await page.waitForSelector("[data-testid=login-form]");
  if (passkeys) {
    await page.click("[data-testid=passkey-signin]");
  } else {
    await page.fill("#f-email", email);
    await page.fill("#f-password", password);
    await page.press("#f-password", "Enter");
  }
  await page.waitForURL("**/orgs/default/overview");
});

await step("deep links and missing assets", async () => {
  await page.goto(base + "/orgs/default/sandboxes/nothing-here");
  await page.waitForSelector("text=sandbox nothing-here not found in default");
  const missing = await page.evaluate(async () => (await fetch("/assets/none-00000000.js")).status);
  expect(missing === 404, `a missing asset answered ${missing}`);
});

await browser.close();
console.log(JSON.stringify({ ok: !failed, failed, steps, problems, axe, timings, passkeys }));
