// Loads the daemon's first page in chromium as someone not signed in and
// reports what they would see, and every console error, page error and CSP
// violation on the way (the expected 401 of the "who am I" probe aside).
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
    if (m.type() !== "error") return;
    if (m.text().startsWith("Failed to load resource: the server responded with a status of 401")) return;
    problems.push(`console: ${m.text()}`);
  });
  page.on("pageerror", (e) => problems.push(`page: ${e.message}`));
  await page.addInitScript(() => {
    document.addEventListener("securitypolicyviolation", (e) => {
      console.error(`CSP violation: ${e.violatedDirective} ${e.blockedURI}`);
    });
  });
  const res = await page.goto(url, { waitUntil: "load" });
  await page.waitForSelector("[data-testid=login-form]", { timeout: 60000 });
  const result = {
    status: res.status(),
    csp: res.headers()["content-security-policy"] || "",
    path: new URL(page.url()).pathname + new URL(page.url()).search,
    title: await page.textContent("h1"),
    theme: await page.evaluate(() => document.documentElement.dataset.theme || ""),
    problems,
  };
  console.log(JSON.stringify(result));
} finally {
  await browser.close();
}
