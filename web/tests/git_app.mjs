// A git app's journey in chromium against kyv serve on the simulator and the
// forge stand-in: made on the new-app page, its webhook's address and secret
// shown once (the secret gone with the page, never in the address, storage
// or console); a push the stand-in delivers starts a deployment that shows
// on the open app page without a reload; a pull request opens a preview
// that shows in the Previews tab with its branch, commit and log; an app
// fetched over SSH gets a deploy key, of which only the public half shows;
// the preview is redeployed and deleted. A viewer is offered no change to
// it, and a change forced through is refused.
//
// Usage: node git_app.mjs BASE_URL NODE_MODULES_DIR SCREENSHOT_DIR EMAIL VIEWER_EMAIL PASSWORD FORGE_BASE SHA
// Prints its steps on standard error and one JSON line on standard output.
import { expect, forced, journey, signIn, text } from "./journey.mjs";

const [base, modules, shots, email, viewerEmail, password, forge, sha] = process.argv.slice(2);
const j = await journey(modules, shots);
const m = await j.page("member");
const org = `${base}/orgs/default`;
const consoleText = [];
m.on("console", (msg) => consoleText.push(msg.text()));
let loads = 0;
m.on("load", () => loads++);

async function tab(page, name) {
  await page.click(`[data-testid=tab-${name}]`);
  await page.waitForSelector(`[data-testid=tab-body-${name}]`);
}

// The stand-in signs the delivery as GitHub does and posts it.
async function deliver(hook, secret, event, delivery, payload) {
  const r = await fetch(`${forge}/_send`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ url: hook, provider: "github", event, payload: JSON.stringify(payload), secret, delivery }),
  });
  const got = await r.json();
  expect(got.status === 202, `the ${event} delivery was answered ${JSON.stringify(got)}`);
  return got;
}

let hook = "";
let secret = "";

await j.step("a git app is made on the new-app page", async () => {
  await signIn(m, base, email, password);
  await m.goto(`${org}/apps/new?project=shop&environment=production`);
  await m.click("[data-testid=kind-git]");
  await m.waitForSelector("[data-testid=new-git-app]");
  await j.check(m, "new-git-app");
  await m.fill("#f-git_name", "web");
  await m.fill("#f-git_url", `${forge}/acme/web.git`);
  await m.selectOption("#f-git_builder", "dockerfile");
  await m.fill("#f-git_port", "8080");
  await m.check("[data-testid=new-git-app] >> text=A preview for each pull request");
  await m.uncheck("[data-testid=new-git-app] >> text=Deploy now");
  await m.click("[data-testid=new-git-app] button[type=submit]");
  await m.waitForSelector("[data-testid=git-made]");
}, m);

await j.step("the webhook's address and secret are shown once", async () => {
  hook = await text(m, "[data-testid=webhook-url]");
  expect(hook === `${base}/api/v1/webhooks/default/web`, `the webhook URL reads ${hook}`);
  secret = await text(m, "[data-testid=shown-once]");
  expect(secret.length >= 16, `a secret of ${secret.length} characters`);
  expect(!m.url().includes(secret), "the secret is in the address");
  const stored = await m.evaluate(() => JSON.stringify({ ...localStorage }) + JSON.stringify({ ...sessionStorage }));
  expect(!stored.includes(secret), "the secret is in the browser's storage");
  expect(!consoleText.some((t) => t.includes(secret)), "the secret is in the console");
  await j.check(m, "git-made");
  await m.click("[data-testid=go-to-app]");
  await m.waitForURL("**/orgs/default/apps/web");
  await m.waitForSelector("[data-testid=app-deployments]");
  const body = await m.evaluate(() => document.documentElement.outerHTML);
  expect(!body.includes(secret), "the secret is still in the page");
}, m);

await j.step("a push delivered by the forge shows as a deployment without a reload", async () => {
  const before = loads;
  await deliver(hook, secret, "push", "push-1", {
    ref: "refs/heads/main",
    before: "0".repeat(40),
    after: sha,
    head_commit: { id: sha, message: "first" },
    repository: { full_name: "acme/web" },
  });
  await m.waitForSelector("[data-testid=deployments] tbody tr", { timeout: 60000 });
  expect(loads === before, "the page was loaded again");
  await j.check(m, "app-git-deployments");
}, m);

await j.step("a pull request opens a preview in the Previews tab", async () => {
  await tab(m, "previews");
  await m.waitForSelector("[data-testid=previews]");
  const before = loads;
  await deliver(hook, secret, "pull_request", "pr-1", {
    action: "opened",
    number: 7,
    pull_request: {
      number: 7,
      title: "Add it",
      head: { ref: "feature", sha, repo: { full_name: "acme/web" } },
      base: { ref: "main", repo: { full_name: "acme/web" } },
    },
    repository: { full_name: "acme/web" },
  });
  await m.waitForSelector("[data-testid=preview-7]", { timeout: 60000 });
  expect(loads === before, "the page was loaded again");
  const row = await text(m, "[data-testid=preview-7]");
  expect(row.includes("feature") && row.includes(sha.slice(0, 12)) && row.includes("Add it"), `the preview reads ${row}`);
  await m.click("[data-testid=preview-open-7]");
  await m.waitForSelector("[data-testid=preview-detail]");
  await m.waitForSelector("[data-testid=preview-log] .logline", { timeout: 60000 });
  await m.waitForSelector("[data-testid=preview-redeploy]");
  await j.check(m, "app-previews");
}, m);

await j.step("an app fetched over SSH gets a deploy key whose public half is shown", async () => {
  await m.goto(`${org}/apps/new?project=shop&environment=production`);
  await m.click("[data-testid=kind-git]");
  await m.waitForSelector("[data-testid=new-git-app]");
  await m.fill("#f-git_name", "api");
  await m.fill("#f-git_url", "git@127.0.0.1:acme/web.git");
  await m.selectOption("#f-git_builder", "dockerfile");
  await m.fill("#f-git_port", "8080");
  await m.uncheck("[data-testid=new-git-app] >> text=Deploy now");
  await m.click("[data-testid=new-git-app] button[type=submit]");
  await m.waitForSelector("[data-testid=git-made]");
  await m.click("[data-testid=deploy-key]");
  await m.waitForSelector("[data-testid=deploy-key-public]");
  const key = await text(m, "[data-testid=deploy-key-public]");
  expect(key.startsWith("ssh-ed25519 "), `the deploy key reads ${key}`);
  const body = await m.evaluate(() => document.documentElement.outerHTML);
  expect(!body.includes("PRIVATE KEY"), "the private key is in the page");
  await j.check(m, "git-deploy-key");
}, m);

const v = await j.page("viewer");
await j.step("a viewer is offered no change to the previews", async () => {
  await signIn(v, base, viewerEmail, password);
  await v.goto(`${org}/apps/web/previews`);
  await v.waitForSelector("[data-testid=preview-7]");
  await v.click("[data-testid=preview-open-7]");
  await v.waitForSelector("[data-testid=preview-detail]");
  for (const c of ["preview-redeploy", "preview-delete"]) expect(!(await v.$(`[data-testid=${c}]`)), `a viewer is offered ${c}`);
  await j.check(v, "app-previews-viewer");
  for (const [tool, args] of [
    ["preview_delete", { name: "web", number: 7 }],
    ["preview_redeploy", { name: "web", number: 7 }],
    ["app_webhook", { name: "web" }],
    ["app_deploy_key", { name: "api" }],
  ]) {
    const r = await forced(v, tool, args);
    expect(r.status === 403 && r.body?.error === "forbidden", `a forced ${tool} answered ${JSON.stringify(r)}`);
  }
  await v.goto(`${org}/apps/new?project=shop&environment=production`);
  await v.waitForSelector("text=Making apps is for members of the org.");
  expect(!(await v.$("[data-testid=new-git-app]")) && !(await v.$("[data-testid=kind-git]")), "a viewer is offered the new git app form");
}, v);
await v.context().close();

await j.step("a preview is redeployed, then deleted with one call however often it is clicked", async () => {
  await m.goto(`${org}/apps/web/previews`);
  await m.click("[data-testid=preview-open-7]");
  await m.waitForSelector("[data-testid=preview-deployment-open-1]");
  await m.click("[data-testid=preview-redeploy]");
  await m.waitForSelector("[data-testid=preview-deployment-open-2]", { timeout: 60000 });
  m.on("dialog", (d) => d.accept());
  await m.dblclick("[data-testid=preview-delete]");
  await m.waitForSelector("[data-testid=previews] >> text=No open pull request has a preview.", { timeout: 60000 });
  expect(!(await m.$("[data-testid=previews-tab] [data-testid=error]")), `a second delete went: ${await text(m, "[data-testid=previews-tab] [data-testid=error]")}`);
}, m);

await j.finish();
