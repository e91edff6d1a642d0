// What the browser journeys share: chromium through playwright-core, pages
// that report console errors, page errors and content security policy
// violations, steps that print as they go and stop the journey at the first
// that fails (naming it), axe at phone and desktop widths with a screenshot
// of each, and signing in through the sign-in form.
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";

export const WIDTHS = [
  [1440, 900],
  [390, 844],
];

export async function journey(modules, shots) {
  const require = createRequire(modules + "/");
  const { chromium } = require("playwright-core");
  const { AxeBuilder } = require("@axe-core/playwright");
  fs.mkdirSync(shots, { recursive: true });
  const executablePath = execFileSync("sh", ["-c", "command -v chromium || command -v chromium-browser"]).toString().trim();
  const args = process.getuid && process.getuid() === 0 ? ["--no-sandbox"] : [];
  const browser = await chromium.launch({ executablePath, args, headless: true });
  const j = {
    browser,
    steps: [],
    problems: [],
    axe: [],
    timings: {},
    failed: null,
    current: null,
    async page(label, viewport = { width: 1440, height: 900 }) {
      const context = await browser.newContext({ viewport });
      const page = await context.newPage();
      page.setDefaultTimeout(90000);
      page.on("console", (m) => {
        if (m.type() !== "error") return;
        // Refused requests are part of the journeys (a viewer's forced
        // call); the page shows their message itself.
        if (m.text().startsWith("Failed to load resource")) return;
        j.problems.push(`${label} console: ${m.text()}`);
      });
      page.on("pageerror", (e) => j.problems.push(`${label} page: ${e.message}`));
      await page.addInitScript(() => {
        document.addEventListener("securitypolicyviolation", (e) => {
          console.error(`CSP violation: ${e.violatedDirective} ${e.blockedURI}`);
        });
      });
      return page;
    },
    // axe at both widths (no serious or critical violation), a screenshot
    // of each.
    async check(page, name) {
      const size = page.viewportSize();
      for (const [w, h] of WIDTHS) {
        await page.setViewportSize({ width: w, height: h });
        // Beside the default rules: an accessible name holds the words
        // the control shows.
        const r = await new AxeBuilder({ page }).options({ rules: { "label-content-name-mismatch": { enabled: true } } }).analyze();
        for (const v of r.violations) {
          if (v.impact === "serious" || v.impact === "critical") {
            j.axe.push(`${name} at ${w}px: ${v.id} (${v.impact}): ${v.help}: ${v.nodes.map((n) => n.target.join(" ")).slice(0, 3).join(", ")}`);
          }
        }
        await page.screenshot({ path: path.join(shots, `${name}-${w}.png`), fullPage: true });
      }
      if (size) await page.setViewportSize(size);
    },
    async step(name, f, page) {
      if (j.failed) return;
      const t0 = Date.now();
      process.stderr.write(`step: ${name}\n`);
      try {
        await f();
        j.steps.push(name);
        process.stderr.write(`  ok in ${Date.now() - t0} ms\n`);
      } catch (e) {
        j.failed = `${name}: ${e.message}`;
        process.stderr.write(`  FAILED: ${e.message}\n`);
        if (page)
          await page
            .screenshot({ path: path.join(shots, `failed-${name.replace(/\W+/g, "-")}.png`), fullPage: true })
            .catch(() => {});
      }
    },
    async finish(extra = {}) {
      await browser.close();
      console.log(JSON.stringify({ ok: !j.failed, failed: j.failed, steps: j.steps, problems: j.problems, axe: j.axe, timings: j.timings, ...extra }));
    },
  };
  return j;
}

export function expect(cond, what) {
  if (!cond) throw new Error(what);
}

export async function signIn(page, base, email, password) {
  await page.goto(base + "/login");
  await page.waitForSelector("[data-testid=login-form]");
  await page.fill("#f-email", email);
  await page.fill("#f-password", password);
  await page.press("#f-password", "Enter");
  await page.waitForURL("**/orgs/*/overview");
}

// The text a selector shows, or "" when it is not there.
export async function text(page, selector) {
  return (await page.$(selector)) ? ((await page.textContent(selector)) ?? "") : "";
}

// Replaces what the editor holds with `value`, as a paste would (no
// auto-indent on the way).
export async function setEditor(page, holder, value) {
  await page.click(`${holder} .cm-content`);
  await page.keyboard.press("Control+A");
  await page.keyboard.press("Delete");
  await page.keyboard.insertText(value);
}

// Reaches a control by Tab alone: presses Tab until `matches` (run in the
// page with `arg`) holds for the focused element; fails after `limit`.
export async function tabTo(page, what, matches, arg, limit = 80) {
  for (let i = 0; i < limit; i++) {
    await page.keyboard.press("Tab");
    if (await page.evaluate(matches, arg)) return;
  }
  throw new Error(`${what} is not reachable with Tab`);
}

// The focused element is the one `selector` names.
export const focusedIs = (selector) => document.activeElement?.matches?.(selector) ?? false;

// A tool call as the page would make it, on its session: the answer's
// status and body.
export async function forced(page, tool, args) {
  return page.evaluate(
    async ([t, a]) => {
      const r = await fetch(`/orgs/default/api/v1/tools/${t}`, {
        method: "POST",
        headers: { "Content-Type": "application/json", Accept: "application/json", "X-Kyv-Csrf": "1" },
        body: JSON.stringify(a),
      });
      return { status: r.status, body: await r.json().catch(() => null) };
    },
    [tool, args],
  );
}
