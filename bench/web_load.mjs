// Browser-side figures of the web interface against a running kyv serve:
// first load of the sandbox list to interactive, cold and warm cache, and
// the time from a sandbox's state change to its row on the open list.
//
// Usage: node web_load.mjs BASE_URL NODE_MODULES_DIR SETUP_TOKEN ROUNDS
// Prints one JSON line.
import { execFileSync } from "node:child_process";
import { createRequire } from "node:module";
import { firstAdmin } from "./support/web_signin.mjs";

const [base, modules, token, roundsText] = process.argv.slice(2);
const rounds = Number(roundsText || 10);
const { chromium } = createRequire(modules + "/")("playwright-core");
const executablePath = execFileSync("sh", ["-c", "command -v chromium || command -v chromium-browser"]).toString().trim();
const args = process.getuid && process.getuid() === 0 ? ["--no-sandbox"] : [];
const browser = await chromium.launch({ executablePath, args, headless: true });

const tool = (page, name, body) =>
  page.evaluate(
    async ([n, b]) => {
      const r = await fetch(`/api/v1/tools/${n}`, {
        method: "POST",
        headers: { "Content-Type": "application/json", Accept: "application/json", "X-Kyv-Csrf": "1" },
        body: JSON.stringify(b),
      });
      if (!r.ok) throw new Error(`${n}: ${r.status} ${await r.text()}`);
      return (await r.json()).result;
    },
    [name, body],
  );

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const list = `${base}/orgs/default/sandboxes`;
const ready = "[data-testid=sandbox-list]";

// Sign in once through setup; every context below reuses the cookie.
const { page, state } = await firstAdmin(browser, base, token);
for (let i = 0; i < 10; i++) await tool(page, "sandbox_create", { spec: `container_name: b${i}\nimage: base\n` });

const cold = [];
const warm = [];
for (let i = 0; i < rounds; i++) {
  const ctx = await browser.newContext({ storageState: state });
  const p = await ctx.newPage();
  let t0 = Date.now();
  await p.goto(list);
  await p.waitForSelector(ready);
  cold.push(Date.now() - t0);
  t0 = Date.now();
  await p.reload();
  await p.waitForSelector(ready);
  warm.push(Date.now() - t0);
  await ctx.close();
}

await page.goto(list);
await page.waitForSelector("[data-testid=row-b0] .status-running");
const change = [];
for (let i = 0; i < rounds; i++) {
  let t0 = Date.now();
  await tool(page, "sandbox_stop", { name: "b0", force: true });
  await page.waitForSelector("[data-testid=row-b0] .status-stopped");
  change.push(Date.now() - t0);
  await tool(page, "sandbox_start", { name: "b0" });
  await page.waitForSelector("[data-testid=row-b0] .status-running");
}
await browser.close();
console.log(
  JSON.stringify({ cold_ms: median(cold), warm_ms: median(warm), state_change_ms: median(change), rounds }),
);
