// A member's and a viewer's journeys through the stack pages, in chromium
// against kyv serve on the simulator: the overview, a new stack from YAML
// with a located problem, its preview, the deploy followed live on the
// stack page, its logs and their download, a shell in a replica, scaling,
// a roll back to a kept deployment, a redeploy, a roll back to the previous
// definition, a typed secret kept out of the URL, storage and console, and
// the removal; the viewer on the same stack is offered no change, and a change
// forced through shows the daemon's refusal. Every page is checked with axe
// at phone and desktop widths and kept as a screenshot.
//
// Usage: node stacks.mjs BASE_URL NODE_MODULES_DIR SCREENSHOT_DIR MEMBER_EMAIL VIEWER_EMAIL PASSWORD PORT
// Prints its steps on standard error and one JSON line on standard output:
// {ok, failed, steps, problems, axe, timings}.
import fs from "node:fs";
import { expect, forced, journey, setEditor, signIn, text } from "./journey.mjs";

const [base, modules, shots, memberEmail, viewerEmail, password, port] = process.argv.slice(2);
const j = await journey(modules, shots);
const m = await j.page("member");
const org = `${base}/orgs/default`;

const compose = (published) => `services:
  web:
    image: base
    command: ["sh", "-c", 'i=0; while true; do i=$$((i+1)); echo "tick $$i <b>bold</b>"; sleep 1; done']
    ports:
      - "${published}:80"
    deploy:
      replicas: 2
  db:
    image: base
    command: ["sleep", "infinity"]
`;

// The page's own loads: a reload would count one more.
let loads = 0;
m.on("load", () => loads++);
// Everything the page wrote to its console, to look for a typed secret in.
const consoleText = [];
m.on("console", (msg) => consoleText.push(msg.text()));

async function toast(page, what) {
  await page.waitForFunction(
    (w) => [...document.querySelectorAll("[data-testid=toast]")].some((t) => (t.textContent || "").includes(w)),
    what,
  );
}

async function replicasRunning(page, service, n) {
  await page.waitForFunction(
    ([s, k]) => {
      const rows = document.querySelectorAll(`[data-testid=replicas-${s}] tbody tr`);
      return rows.length === k && [...rows].every((r) => (r.textContent || "").includes("Running"));
    },
    [service, n],
  );
}

// Until the service has come to rest: the daemon takes no scale or
// redeploy of a service whose last change still rolls out.
async function atRest(page, service) {
  await page.waitForFunction(
    (s) =>
      !document.querySelector(`[data-testid=rollout-${s}]`) &&
      document.querySelector(`[data-testid=state-${s}]`)?.getAttribute("data-state") === "converged",
    service,
  );
}

async function tab(page, name) {
  await page.click(`[data-testid=tab-${name}]`);
  await page.waitForSelector(`[data-testid=tab-body-${name}]`);
}

await j.step("a member signs in and sees the overview", async () => {
  await signIn(m, base, memberEmail, password);
  await m.waitForSelector("[data-testid=gauge-cpu]");
  await m.waitForSelector("[data-testid=overview-stacks] >> text=No stacks yet.");
  await j.check(m, "overview-empty");
}, m);

await j.step("New stack opens the editor", async () => {
  await m.click("[data-testid=new-stack]");
  await m.waitForURL("**/stacks/new");
  await m.waitForSelector("[data-testid=compose-editor] .cm-content");
  await j.check(m, "stack-new");
}, m);

await j.step("a port written as a word is shown at its line", async () => {
  await m.fill("#f-stack_name", "shop");
  await setEditor(m, "[data-testid=compose-editor]", compose("web"));
  await m.click("[data-testid=check]");
  await m.waitForSelector("[data-testid=problem]");
  const p = await text(m, "[data-testid=problem]");
  expect(p.startsWith("Line 6, column 9:") && p.includes("is not a port"), `the problem reads ${JSON.stringify(p)}`);
  await m.waitForSelector(".cm-lint-marker-error");
  const marked = await m.evaluate(() => document.querySelector(".cm-lintRange-error")?.closest(".cm-line")?.textContent ?? "");
  expect(marked.includes('"web:80"'), `the marked line is ${JSON.stringify(marked)}`);
  await j.check(m, "stack-problem");
}, m);

await j.step("mended, the file checks clean", async () => {
  await setEditor(m, "[data-testid=compose-editor]", compose(port));
  await m.click("[data-testid=check]");
  await m.waitForSelector("[data-testid=problems] >> text=No problems found.");
  expect((await m.$$(".cm-lint-marker-error")).length === 0, "a problem mark stayed in the gutter");
}, m);

await j.step("the preview shows two services created", async () => {
  await m.click("[data-testid=preview]");
  await m.waitForSelector("[data-testid=plan-web] [data-change=create]");
  await m.waitForSelector("[data-testid=plan-db] [data-change=create]");
  expect((await m.$$("[data-testid=danger]")).length === 0, "a danger line for a new stack");
  await j.check(m, "stack-preview");
}, m);

await j.step("the deploy is followed live on the stack page", async () => {
  const before = loads;
  const t0 = Date.now();
  await m.click("[data-testid=deploy]");
  await m.waitForSelector("[data-testid=deploy-progress]");
  await m.click("[data-testid=follow-on-stack]");
  await m.waitForURL("**/orgs/default/stacks/shop");
  await replicasRunning(m, "web", 2);
  await replicasRunning(m, "db", 1);
  await toast(m, "shop deployed");
  j.timings.deploy_ms = Date.now() - t0;
  expect(loads === before, "the page was reloaded");
  await m.waitForSelector("[data-testid=stack-replicas] >> text=3/3 replicas ready");
  await j.check(m, "stack");
}, m);

await j.step("the stacks list shows the stack", async () => {
  await m.click("nav[aria-label=Main] >> text=Stacks");
  await m.waitForSelector("[data-testid=stack-shop] [data-testid=replicas] >> text=3/3");
  await m.waitForSelector("[data-testid=stack-shop] >> text=done");
  await m.fill("#f-stack-filter", "nothing");
  await m.waitForSelector("text=No stack matches the filter.");
  await m.fill("#f-stack-filter", "sh");
  await m.waitForSelector("[data-testid=stack-shop]");
  await j.check(m, "stacks");
  await m.click("[data-testid=stack-shop] a");
  await m.waitForSelector("[data-testid=service-web]");
}, m);

await j.step("web's logs, as text, highlighted", async () => {
  await tab(m, "logs");
  await m.selectOption("#f-log-service", "web");
  await m.click("[data-testid=logs-form] button[type=submit]");
  await m.waitForFunction(() => (document.querySelector("[data-testid=log-view]")?.textContent || "").includes("tick"));
  const shown = await text(m, "[data-testid=log-view]");
  expect(shown.includes("<b>bold</b>"), "the markup a guest printed is not shown as text");
  expect((await m.$$("[data-testid=log-view] b")).length === 0, "a guest's markup became an element");
  await m.fill("#f-log_filter", "bold");
  await m.waitForSelector("[data-testid=log-view] mark");
  await m.check("[data-testid=log-follow]");
  const lines = Number(await m.getAttribute("[data-testid=log-view]", "data-lines"));
  await m.waitForFunction((n) => Number(document.querySelector("[data-testid=log-view]")?.getAttribute("data-lines")) > n, lines);
  await m.uncheck("[data-testid=log-follow]");
  const [saved] = await Promise.all([m.waitForEvent("download"), m.click("[data-testid=log-download]")]);
  const got = fs.readFileSync(await saved.path(), "utf8");
  expect(got.includes("tick") && got.includes("<b>bold</b>"), `the download holds ${JSON.stringify(got.slice(0, 80))}`);
  await j.check(m, "stack-logs");
}, m);

// The viewer, beside the member, on the same stack.
const v = await j.page("viewer");
await j.step("a viewer is offered no change", async () => {
  await signIn(v, base, viewerEmail, password);
  await v.waitForSelector("[data-testid=stack-shop]");
  expect((await v.$$("[data-testid=new-stack]")).length === 0, "the overview offers a viewer New stack");
  await v.goto(`${org}/stacks/shop`);
  await v.waitForSelector("[data-testid=service-web]");
  for (const c of ["edit-stack", "rollback", "remove-stack", "scale-web", "redeploy-web"]) {
    expect((await v.$$(`[data-testid=${c}]`)).length === 0, `the stack page offers a viewer ${c}`);
  }
  await j.check(v, "stack-viewer");
  await tab(v, "deployments");
  await v.click("[data-testid=open-1]");
  await v.waitForSelector("[data-testid=deployment-detail]");
  expect((await v.$$("[data-testid=rollback-to]")).length === 0, "a viewer is offered a roll back");
  await tab(v, "configuration");
  await v.waitForSelector("[data-testid=config-yaml] .cm-content[aria-readonly=true]");
  expect((await v.$$("[data-testid=config-edit]")).length === 0, "a viewer is offered Edit");
  await tab(v, "environment");
  await v.waitForSelector("[data-testid=env-editor] .cm-content[aria-readonly=true]");
  expect((await v.$$("[data-testid=env-save]")).length === 0, "a viewer is offered Save");
  await tab(v, "terminal");
  expect((await v.$$("[data-testid=open-terminal]")).length === 0, "a viewer is offered a shell");
  await v.goto(`${org}/stacks`);
  await v.waitForSelector("[data-testid=stack-shop]");
  expect((await v.$$("[data-testid=new-stack]")).length === 0, "the stacks list offers a viewer New stack");
}, v);

await j.step("a change a viewer forces shows the daemon's refusal", async () => {
  const direct = await forced(v, "stack_scale", { name: "shop", service: "web", replicas: 1 });
  expect(direct.status === 403 && direct.body?.error === "forbidden", `a forced scale answered ${JSON.stringify(direct)}`);
  // The role hook told that the viewer is a member: the controls show,
  // and the daemon refuses them all the same.
  await v.route("**/api/v1/tools/whoami", async (route) => {
    const r = await route.fetch();
    const body = await r.json();
    for (const mm of body.result.memberships) mm.role = "member";
    await route.fulfill({ response: r, json: body });
  });
  await v.goto(`${org}/stacks/shop`);
  await v.waitForSelector("[data-testid=scale-web]");
  await v.fill("#scale-web", "1");
  await v.click("[data-testid=scale-web] button[type=submit]");
  await v.waitForSelector("[data-testid=scale-web] [data-testid=error]");
  const said = await text(v, "[data-testid=scale-web] [data-testid=error]");
  expect(said === direct.body.message, `the page showed ${JSON.stringify(said)}, the daemon said ${JSON.stringify(direct.body.message)}`);
  await v.unroute("**/api/v1/tools/whoami");
}, v);
await v.context().close();

await j.step("a shell in a replica echoes ready", async () => {
  await tab(m, "terminal");
  await m.waitForSelector("#f-term-replica option[value^=shop-web-]", { state: "attached" });
  const option = await m.$$eval("#f-term-replica option", (os) => os.map((o) => o.value).find((x) => x.startsWith("shop-web-")));
  await m.selectOption("#f-term-replica", option);
  const t0 = Date.now();
  await m.click("[data-testid=open-terminal]");
  await m.waitForSelector(".xterm-rows");
  await m.click("[data-testid=terminal]");
  await m.keyboard.type("echo ready\n");
  await m.waitForFunction(() =>
    [...(document.querySelector(".xterm-rows")?.children ?? [])].some((r) => (r.textContent || "").trim() === "ready"),
  );
  j.timings.terminal_ms = Date.now() - t0;
  await j.check(m, "stack-terminal");
  await m.click("[data-testid=terminal-close]");
  await m.selectOption("#f-exec-service", "web");
  await m.fill("#f-stack_command", "echo hi");
  await m.click("[data-testid=stack-exec-form] button[type=submit]");
  await m.waitForSelector("[data-testid=stdout]");
  expect((await text(m, "[data-testid=stdout]")).trim() === "hi", "the command's output is not hi");
  expect((await text(m, "[data-testid=exit-code]")) === "0", "the command's exit code is not 0");
}, m);

await j.step("web scaled to 1", async () => {
  await tab(m, "services");
  await atRest(m, "web");
  await m.fill("#scale-web", "1");
  await m.click("[data-testid=scale-web] button[type=submit]");
  await toast(m, "web scaled to 1");
  await replicasRunning(m, "web", 1);
  await m.waitForSelector("[data-testid=ready-web] >> text=1/1 ready");
}, m);

await j.step("rolled back to the first deployment", async () => {
  await tab(m, "deployments");
  await m.click("[data-testid=open-1]");
  await m.waitForSelector("[data-testid=deployment-detail]");
  await j.check(m, "stack-deployments");
  m.once("dialog", (d) => d.accept());
  await m.click("[data-testid=rollback-to]");
  await toast(m, "rolled back to deployment #1");
  await m.waitForSelector("[data-testid=deployment-2] >> text=rollback of #1");
  await m.waitForSelector("[data-testid=deployment-2] >> text=(current)");
  await tab(m, "services");
  await replicasRunning(m, "web", 2);
  await m.waitForSelector("[data-testid=stack-replicas] >> text=3/3 replicas ready");
}, m);

await j.step("web redeployed, then the stack rolled back to its previous definition", async () => {
  await tab(m, "services");
  await atRest(m, "web");
  m.once("dialog", (d) => d.accept());
  await m.click("[data-testid=redeploy-web]");
  await toast(m, "web is being redeployed");
  await m.waitForSelector("[data-testid=stack-replicas] >> text=3/3 replicas ready");
  m.once("dialog", (d) => d.accept());
  await m.click("[data-testid=rollback]");
  await toast(m, "shop rolled back");
  const said = await m.$$eval("[data-testid=toast]", (ts) => ts.map((t) => t.textContent || "").find((t) => t.includes("shop rolled back")) || "");
  const id = /deployment #(\d+)/.exec(said)?.[1];
  expect(id !== undefined, `the roll back's toast reads ${JSON.stringify(said)}`);
  await tab(m, "deployments");
  await m.waitForSelector(`[data-testid=deployment-${id}] >> text=(current)`);
  await tab(m, "services");
  await m.waitForFunction(() => /^(\d+)\/\1 replicas ready$/.test(document.querySelector("[data-testid=stack-replicas]")?.textContent || ""));
}, m);

await j.step("configuration, environment and domains", async () => {
  await tab(m, "configuration");
  await m.waitForSelector("[data-testid=config-yaml] .cm-content");
  expect((await text(m, "[data-testid=config-yaml] .cm-content")).includes("tick"), "the configuration is not the compose file");
  await j.check(m, "stack-configuration");
  await tab(m, "environment");
  await m.waitForSelector("[data-testid=env-editor] .cm-content");
  await setEditor(m, "[data-testid=env-editor]", "NOTE=kept\n");
  await m.uncheck("[data-testid=env-form] input[type=checkbox]");
  await m.click("[data-testid=env-save]");
  await toast(m, "Environment of shop saved");
  await j.check(m, "stack-environment");
  await tab(m, "domains");
  await m.waitForSelector("[data-testid=domains-web]");
  await m.waitForSelector("[data-testid=ingress-off]");
  await j.check(m, "stack-domains");
}, m);

await j.step("an edit that drops a service previews with a danger line", async () => {
  await m.goto(`${org}/stacks/shop`);
  await m.click("[data-testid=edit-stack]");
  await m.waitForURL("**/stacks/shop/edit");
  await m.waitForFunction(() => (document.querySelector("[data-testid=compose-editor] .cm-content")?.textContent || "").includes("db:"));
  const kept = compose(port).split("  db:")[0];
  await setEditor(m, "[data-testid=compose-editor]", kept);
  await m.click("[data-testid=preview]");
  await m.waitForSelector("[data-testid=plan-db] [data-change=remove]");
  await m.waitForSelector("[data-testid=danger] >> text=Removes the service db");
  await m.waitForSelector("[data-testid=plan-diff] .diff-del");
  await j.check(m, "stack-edit-danger");
}, m);

await j.step("a secret value typed for a preview reaches no URL, storage or console", async () => {
  const typed = "typed-secret-7f3a91";
  const kept = compose(port).split("  db:")[0];
  await setEditor(m, "[data-testid=compose-editor]", `${kept}secrets:\n  api_key:\n    environment: API_KEY\n`);
  await m.waitForSelector("#f-secret_api_key");
  expect((await m.getAttribute("#f-secret_api_key", "type")) === "password", "the secret's field shows what is typed");
  await m.fill("#f-secret_api_key", typed);
  await m.click("[data-testid=preview]");
  await m.waitForSelector("[data-testid=plan], [data-testid=error]");
  const stored = await m.evaluate(() => JSON.stringify({ ...localStorage }) + JSON.stringify({ ...sessionStorage }));
  expect(!m.url().includes(typed), "the secret reached the URL");
  expect(!stored.includes(typed), "the secret reached the browser's storage");
  expect(!consoleText.some((t) => t.includes(typed)), "the secret reached the console");
}, m);

await j.step("the instances page lists the replicas", async () => {
  await m.click("nav[aria-label=Main] >> text=Instances");
  await m.waitForSelector("[data-testid=instance-list] >> text=shop-db-1");
  await j.check(m, "instances");
  const name = await m.$$eval("[data-testid=instance-list] tbody tr a", (as) => as.map((a) => a.textContent).find((t) => t?.startsWith("shop-web-")));
  await m.click(`[data-testid=instance-${name}] a`);
  await m.waitForSelector("[data-testid=instance-facts]");
  expect((await m.$$("[data-testid=file-read-form]")).length === 0, "a member is offered an admin's file read");
  await j.check(m, "instance");
  await m.goto(`${org}/stacks/shop`);
  await m.waitForSelector("[data-testid=service-web]");
}, m);

await j.step("the stack is removed by typing its name", async () => {
  await m.click("[data-testid=remove-stack]");
  await m.waitForSelector("[data-testid=remove-stack-dialog] input");
  await j.check(m, "stack-remove");
  const confirm = "[data-testid=remove-stack-dialog] button[type=submit]";
  await m.fill("[data-testid=remove-stack-dialog] input", "sho");
  expect(await m.isDisabled(confirm), "removal is offered before the name is typed");
  await m.fill("[data-testid=remove-stack-dialog] input", "shop");
  await m.click(confirm);
  await m.waitForURL("**/orgs/default/stacks");
  await m.waitForSelector("text=No stacks yet.");
  await toast(m, "shop removed");
  await j.check(m, "stacks-empty");
}, m);

await j.step("the overview's event feed showed the rollout", async () => {
  await m.click("nav[aria-label=Main] >> text=Overview");
  await m.waitForSelector("[data-testid=overview-events] >> text=rolling out rev");
  expect((await text(m, "[data-testid=overview-events]")).includes("shop"), "the feed does not name the stack");
  await m.click("[data-testid=feed-pause]");
  await m.waitForSelector("[data-testid=feed-pause][aria-pressed=true]");
  await m.click("[data-testid=feed-pause]");
  await j.check(m, "overview");
  const stored = await m.evaluate(() => JSON.stringify({ ...localStorage }) + JSON.stringify({ ...sessionStorage }));
  expect(!stored.includes("kyv_"), "a credential was stored by the page");
}, m);

await j.finish();
