// Loads the daemon's first page in chromium and reports what a user would
// see, and every console error, page error and CSP violation on the way.
//
// Usage: node first-page.mjs URL NODE_MODULES_DIR
import { execFileSync } from "node:child_process";
import { createRequire } from "node:module";

const [url, modules] = process.argv.slice(2);
const { chromium } = createRequire(modules + "/")("playwright-core");

const executablePath = execFileSync("sh", ["-c", "command -v chromium || command -v chromium-browser"])
  .toString()
  .trim();
const args = process.getuid && process.getuid() === 0 ? ["--no-sandbox"] : [];
const browser = await chromium.launch({ executablePath, args, headless: true });
const problems = [];
try {
  const page = await browser.newPage();
  page.on("console", (m) => {
    if (m.type() === "error") problems.push(`console: ${m.text()}`);
  });
  page.on("pageerror", (e) => problems.push(`page: ${e.message}`));
  await page.addInitScript(() => {
    document.addEventListener("securitypolicyviolation", (e) => {
      console.error(`CSP violation: ${e.violatedDirective} ${e.blockedURI}`);
    });
  });
  const res = await page.goto(url, { waitUntil: "load" });
  await page.waitForSelector("[data-testid=health]", { timeout: 20000 });
  const result = {
    status: res.status(),
    csp: res.headers()["content-security-policy"] || "",
    version: await page.textContent("[data-testid=version]"),
    health: await page.textContent("[data-testid=health]"),
    theme: await page.evaluate(() => document.documentElement.dataset.theme || ""),
    problems,
  };
  console.log(JSON.stringify(result));
} finally {
  await browser.close();
}
