// Provider sign-in from the web interface's sign-in page, in chromium: the
// button the daemon's configured provider gets, and the round trip through
// the provider back to a signed-in page.
//
// Usage: node provider.mjs BASE_URL NODE_MODULES_DIR SCREENSHOT_DIR
// Prints one JSON line: {ok, failed, button, signedIn, problems}.
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";

const [base, modules, shots] = process.argv.slice(2);
fs.mkdirSync(shots, { recursive: true });
const { chromium } = createRequire(modules + "/")("playwright-core");
const executablePath = execFileSync("sh", ["-c", "command -v chromium || command -v chromium-browser"]).toString().trim();
const args = process.getuid && process.getuid() === 0 ? ["--no-sandbox"] : [];
const browser = await chromium.launch({ executablePath, args, headless: true });
const problems = [];
const out = { ok: false, failed: null, button: null, signedIn: null, problems };
try {
  const page = await browser.newPage();
  page.setDefaultTimeout(60000);
  page.on("pageerror", (e) => problems.push(`page: ${e.message}`));
  await page.goto(base + "/login");
  const button = page.locator("[data-testid^=provider-]");
  await button.first().waitFor();
  out.button = await button.first().textContent();
  await page.screenshot({ path: path.join(shots, "login-provider-1440.png") });
  await button.first().click();
  await page.waitForSelector("[data-testid=signout], [data-testid=error]");
  if (!(await page.$("[data-testid=signout]"))) throw new Error(`not signed in at ${page.url()}: ${await page.textContent("[data-testid=error]")}`);
  await page.click("text=Account");
  await page.waitForSelector("[data-testid=whoami]");
  out.signedIn = (await page.textContent("[data-testid=whoami]")).trim();
  out.ok = true;
} catch (e) {
  out.failed = e.message;
} finally {
  await browser.close();
}
console.log(JSON.stringify(out));
