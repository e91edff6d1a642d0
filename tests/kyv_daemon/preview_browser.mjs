// A workspace preview in Chromium: the one-time link's opening page, the
// dev server's page behind it, the cookie across a reload, the same link
// again, and a websocket echo from a page on the echo server's origin.
//
// Usage: node preview_browser.mjs NODE_MODULES_DIR PAGE_LINK ECHO_LINK
// Prints one JSON line: {ok, failed, opening, page, reloaded, cookie, again, echo}.
import { createRequire } from "node:module";

const [modules, pageLink, echoLink] = process.argv.slice(2);
const { chromium } = createRequire(modules + "/")("playwright-core");
const args = process.getuid && process.getuid() === 0 ? ["--no-sandbox"] : [];
const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", args, headless: true });
const out = { ok: false, failed: null };
try {
  const context = await browser.newContext();
  const page = await context.newPage();
  page.setDefaultTimeout(60000);
  const opening = await page.goto(pageLink, { waitUntil: "commit" });
  // Its body is gone once the Refresh has moved on; its head stays.
  out.opening = { status: opening.status(), refresh: (await opening.allHeaders())["refresh"] ?? null };
  // The page's Refresh takes the browser on to the dev server.
  await page.waitForFunction(() => document.body && document.body.innerText.includes("hello from the workspace"));
  out.page = { url: page.url(), text: await page.innerText("body") };
  const reloaded = await page.reload();
  out.reloaded = { status: reloaded.status(), text: await page.innerText("body") };
  const cookie = (await context.cookies()).find((c) => c.name === "kyv_preview");
  out.cookie = cookie ? { httpOnly: cookie.httpOnly, sameSite: cookie.sameSite, path: cookie.path } : null;
  const again = await page.goto(pageLink);
  out.again = { status: again.status(), text: await page.innerText("body") };

  const echo = await context.newPage();
  await echo.goto(echoLink);
  await echo.waitForURL((u) => !u.pathname.startsWith("/__kyv_preview"));
  out.echo = await echo.evaluate(
    () =>
      new Promise((resolve) => {
        const ws = new WebSocket(`ws://${location.host}/`);
        ws.onopen = () => ws.send("through <the> preview");
        ws.onmessage = (m) => {
          resolve(String(m.data));
          ws.close();
        };
        ws.onerror = () => resolve("error");
      }),
  );
  out.ok = true;
} catch (e) {
  out.failed = String((e && e.stack) || e);
} finally {
  await browser.close();
}
console.log(JSON.stringify(out));
