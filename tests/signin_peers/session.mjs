// First-run setup and sign-in in chromium, from a page on the daemon's own
// origin calling fetch, and what the browser then holds: prints one JSON
// line of observations.
//
// Usage: node session.mjs URL SETUP_TOKEN
import { execFileSync } from "node:child_process";
import { chromium } from "playwright-core";

const [url, setupToken] = process.argv.slice(2);
const executablePath = execFileSync("sh", ["-c", "command -v chromium || command -v chromium-browser"])
  .toString()
  .trim();
const args = process.getuid && process.getuid() === 0 ? ["--no-sandbox"] : [];
const browser = await chromium.launch({ executablePath, args, headless: true });

// One request from the page: its status and JSON body (null when empty).
const call = (page, method, path, body, headers = {}) =>
  page.evaluate(
    async ({ method, path, body, headers }) => {
      const init = { method, headers: { ...headers }, credentials: "same-origin" };
      if (body !== undefined) {
        init.body = JSON.stringify(body);
        init.headers["Content-Type"] = "application/json";
      }
      const r = await fetch(path, init);
      const text = await r.text();
      return { status: r.status, body: text ? JSON.parse(text) : null };
    },
    { method, path, body, headers },
  );
const session = async (context) => (await context.cookies()).find((c) => c.name === "kyv_session") ?? null;

const out = {};
const email = "ada@example.com";
const password = "correct horse battery staple";
try {
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.goto(`${url}/healthz`);
  out.setupBefore = await call(page, "GET", "/api/v1/auth/setup");
  out.setup = await call(page, "POST", "/api/v1/auth/setup", { setup_token: setupToken, email, password },
    { "X-Kyv-Csrf": "1" });
  out.cookie = await session(context);
  out.scriptSeesCookie = (await page.evaluate(() => document.cookie)).includes("kyv_session");
  out.me = await call(page, "GET", "/api/v1/auth/me");
  out.tokenWithoutHeader = await call(page, "POST", "/api/v1/auth/tokens", { name: "browser" });
  out.tokenWithHeader = await call(page, "POST", "/api/v1/auth/tokens", { name: "browser" }, { "X-Kyv-Csrf": "1" });
  out.logout = await call(page, "POST", "/api/v1/auth/logout", undefined, { "X-Kyv-Csrf": "1" });
  out.cookieAfterLogout = await session(context);
  out.meAfterLogout = await call(page, "GET", "/api/v1/auth/me");
  out.loginWithoutHeader = await call(page, "POST", "/api/v1/auth/login", { email, password });
  out.login = await call(page, "POST", "/api/v1/auth/login", { email, password }, { "X-Kyv-Csrf": "1" });
  out.cookieAfterLogin = await session(context);
  out.meAfterLogin = await call(page, "GET", "/api/v1/auth/me");
  await context.close();

  // Behind a proxy that ends TLS the cookie must be Secure.
  const proxied = await browser.newContext({ extraHTTPHeaders: { "x-forwarded-proto": "https" } });
  const behind = await proxied.newPage();
  await behind.goto(`${url}/healthz`);
  out.proxiedLogin = await call(behind, "POST", "/api/v1/auth/login", { email, password }, { "X-Kyv-Csrf": "1" });
  out.proxiedCookie = await session(proxied);
  await proxied.close();
} finally {
  await browser.close();
}
console.log(JSON.stringify(out));
