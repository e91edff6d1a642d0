// The live updates of a page: a hidden tab makes no calls and holds no
// stream, a stream that breaks is tried again after 1, 2, 4 … s with
// "reconnecting" shown, and a session that is gone sends the person to
// sign-in.
//
// Usage: node live.mjs BASE_URL NODE_MODULES_DIR SCREENSHOT_DIR EMAIL PASSWORD
// Prints its steps on standard error and one JSON line on standard output.
import { expect, journey, signIn } from "./journey.mjs";

const [base, modules, shots, email, password] = process.argv.slice(2);
const j = await journey(modules, shots);
const m = await j.page("live");

await j.step("signed in, on the overview", async () => {
  await signIn(m, base, email, password);
  await m.waitForSelector("[data-testid=gauge-cpu]");
  await m.waitForSelector("[data-testid=stream-state][data-state=live]", { state: "attached" });
}, m);

// The tab hidden and shown again, as a browser tells the page.
async function visibility(page, hidden) {
  await page.evaluate((h) => {
    Object.defineProperty(document, "hidden", { value: h, configurable: true });
    Object.defineProperty(document, "visibilityState", { value: h ? "hidden" : "visible", configurable: true });
    document.dispatchEvent(new Event("visibilitychange"));
  }, hidden);
}

await j.step("a hidden tab stops polling, a broken stream backs off, a lost session goes to sign-in", async () => {
  let calls = 0;
  let streams = 0;
  const count = (r) => {
    if (r.url().includes("/api/v1/tools/")) calls++;
    if (r.url().includes("/api/v1/events")) streams++;
  };
  m.on("request", count);
  await visibility(m, true);
  await m.waitForTimeout(6000);
  expect(calls === 0 && streams === 0, `a hidden tab made ${calls} tool calls and opened ${streams} streams`);
  await m.route("**/api/v1/events*", (r) => r.abort());
  await visibility(m, false);
  await m.waitForSelector("[data-testid=stream-state] >> text=Live updates reconnecting…");
  streams = 0;
  await m.waitForTimeout(7000);
  expect(streams >= 1 && streams <= 4, `the stream was tried ${streams} times in 7 s`);
  await m.unroute("**/api/v1/events*");
  await m.waitForSelector("[data-testid=stream-state][data-state=live]", { state: "attached", timeout: 40000 });
  m.off("request", count);
  await m.evaluate(() => fetch("/api/v1/auth/logout", { method: "POST", headers: { "X-Kyv-Csrf": "1" } }));
  await visibility(m, true);
  await visibility(m, false);
  await m.waitForURL("**/login?next=*", { timeout: 40000 });
  await m.waitForSelector("[data-testid=login-form]");
}, m);

await j.finish();
