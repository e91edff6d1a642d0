// A member's and a viewer's journeys through the project and app pages, in
// chromium against kyv serve on the simulator: a new project and
// environment, an image app with two replicas whose first deployment is
// followed live to its end, its webhook secret shown once, a variable that
// references a secret made on the page (whose value reaches no URL, storage,
// console or page after it), a redeploy, a roll back to the first
// deployment, the logs, processes, a command in a replica and the plan of
// its definition, and its deletion by typing its name (one call however
// often the button is pressed). The viewer on the same pages is offered no
// change, and a change forced through shows the daemon's refusal. Every page
// is checked with axe at phone and desktop widths.
//
// Usage: node apps.mjs BASE_URL NODE_MODULES_DIR SCREENSHOT_DIR MEMBER_EMAIL VIEWER_EMAIL PASSWORD
// Prints its steps on standard error and one JSON line on standard output:
// {ok, failed, steps, problems, axe, timings}.
import { expect, forced, journey, signIn, text } from "./journey.mjs";

const [base, modules, shots, memberEmail, viewerEmail, password] = process.argv.slice(2);
const j = await journey(modules, shots);
const m = await j.page("member");
const org = `${base}/orgs/default`;
const consoleText = [];
m.on("console", (msg) => consoleText.push(msg.text()));
// Every tool the member's page calls, by name, to count them.
const calls = [];
m.on("request", (r) => {
  const at = r.url().indexOf("/api/v1/tools/");
  if (at >= 0 && r.method() === "POST") calls.push(r.url().slice(at + 14));
});

async function tab(page, name) {
  await page.click(`[data-testid=tab-${name}]`);
  await page.waitForSelector(`[data-testid=tab-body-${name}]`);
}

async function deploymentDone(page, id) {
  await page.waitForSelector(`[data-testid=deployment-state-${id}][data-state=done]`, { timeout: 240000 });
}

let webhookSecret = "";
const typedSecret = "typed-secret-91c2e7";

await j.step("a member signs in and opens the projects", async () => {
  await signIn(m, base, memberEmail, password);
  await m.goto(`${org}/projects`);
  await m.waitForSelector("[data-testid=projects] >> text=No projects yet.");
  await j.check(m, "projects-empty");
}, m);

await j.step("a project with two environments is made", async () => {
  await m.fill("#f-project-name", "shop");
  await m.fill("#f-project-envs", "production, staging");
  await m.click("[data-testid=new-project] button[type=submit]");
  await m.waitForSelector("[data-testid=env-shop-production]");
  await m.waitForSelector("[data-testid=env-shop-staging]");
  await j.check(m, "projects");
}, m);

await j.step("an environment is added and removed again", async () => {
  await m.fill("#f-env-shop", "qa");
  await m.click("[data-testid=new-env-shop] button[type=submit]");
  await m.waitForSelector("[data-testid=env-shop-qa]");
  m.once("dialog", (d) => d.accept());
  await m.click("[data-testid=delete-env-shop-qa]");
  await m.waitForSelector("[data-testid=env-shop-qa]", { state: "detached" });
}, m);

await j.step("New app in production opens the form for that environment", async () => {
  await m.click("[data-testid=new-app-shop-production]");
  await m.waitForURL("**/apps/new?project=shop&environment=production");
  await m.waitForSelector("[data-testid=new-image-app]");
  expect((await m.inputValue("[data-testid=new-app-project]")) === "shop", "the project is not the one asked for");
  expect((await m.inputValue("[data-testid=new-app-environment]")) === "production", "the environment is not the one asked for");
  expect(await m.isChecked("[data-testid=kind-image]"), "the image kind is not the first offered");
  await j.check(m, "app-new");
}, m);

await j.step("an image app with two replicas is made and its webhook secret shown once", async () => {
  await m.fill("#f-app-name", "web");
  await m.fill("#f-app-image", "base");
  await m.fill("#f-app-replicas", "2");
  await m.fill("#f-app-command", `sh -c "while true; do echo tick; sleep 1; done"`);
  await m.click("[data-testid=new-image-app] button[type=submit]");
  await m.waitForSelector("[data-testid=app-made]");
  webhookSecret = (await text(m, "[data-testid=shown-once]")).trim();
  expect(webhookSecret.length >= 16, `the webhook secret shown is ${JSON.stringify(webhookSecret)}`);
  await j.check(m, "app-made");
}, m);

await j.step("its first deployment is followed live to its end", async () => {
  const t0 = Date.now();
  await m.click("[data-testid=open-app]");
  await m.waitForURL("**/orgs/default/apps/web");
  await m.waitForSelector("[data-testid=deployment-1]");
  await m.waitForSelector("[data-testid=log-state][data-state=done]", { timeout: 240000 });
  await m.waitForSelector("[data-testid=log-status] >> text=complete");
  const lines = Number(await m.getAttribute("[data-testid=deployment-log]", "data-lines"));
  expect(lines > 0, "the deployment's log shows no line");
  await deploymentDone(m, 1);
  await m.waitForSelector("[data-testid=app-replicas] >> text=2/2 replicas ready", { timeout: 120000 });
  j.timings.first_deploy_ms = Date.now() - t0;
  expect((await text(m, "[data-testid=app-source]")).includes("image base"), "the source is not shown");
  expect(!(await m.content()).includes(webhookSecret), "the webhook secret is shown again on the app page");
  await j.check(m, "app-deployments");
}, m);

await j.step("a project with apps is not deleted, with the daemon's reason", async () => {
  await m.goto(`${org}/projects`);
  await m.waitForSelector("[data-testid=app-row-web]");
  m.once("dialog", (d) => d.accept());
  await m.click("[data-testid=delete-project-shop]");
  await m.waitForSelector("[data-testid=project-shop] [data-testid=error]");
  await m.click("[data-testid=app-row-web] a");
  await m.waitForURL("**/orgs/default/apps/web");
}, m);

await j.step("a new secret is made and referenced in the environment", async () => {
  await tab(m, "environment");
  await m.waitForSelector("[data-testid=env-text]");
  await m.fill("#f-secret-name", "API_TOKEN");
  expect((await m.getAttribute("#f-secret-value", "type")) === "password", "the secret's field shows what is typed");
  await m.fill("#f-secret-value", typedSecret);
  await m.click("[data-testid=new-secret] button[type=submit]");
  await m.waitForSelector("[data-testid=secret-pick] >> option[value=API_TOKEN]", { state: "attached" });
  expect((await m.inputValue("#f-secret-value")) === "", "the secret's value stays in its field after saving");
  await m.click("[data-testid=env-text]");
  await m.keyboard.press("Control+End");
  await m.keyboard.type("TOKEN=");
  await m.selectOption("[data-testid=secret-pick]", "API_TOKEN");
  await m.click("[data-testid=insert-secret]");
  expect((await m.inputValue("[data-testid=env-text]")).includes("TOKEN=${{secret.API_TOKEN}}"), "the reference was not inserted");
  await m.click("[data-testid=env-form] button[type=submit]");
  await m.waitForSelector("[data-testid=env-saved]");
  await j.check(m, "app-environment");
}, m);

await j.step("the secret's value reaches no URL, storage, console or page after it", async () => {
  await tab(m, "deployments");
  const stored = await m.evaluate(() => JSON.stringify({ ...localStorage }) + JSON.stringify({ ...sessionStorage }));
  const shown = await m.evaluate(() => document.documentElement.outerHTML + [...document.querySelectorAll("input, textarea")].map((e) => e.value).join(" "));
  expect(!m.url().includes(typedSecret), "the secret reached the URL");
  expect(!stored.includes(typedSecret), "the secret reached the browser's storage");
  expect(!consoleText.some((t) => t.includes(typedSecret)), "the secret reached the console");
  expect(!shown.includes(typedSecret), "the secret is still in the page");
}, m);

await j.step("a redeploy shows its progress and lands without a reload", async () => {
  await m.click("[data-testid=deploy]");
  await m.waitForSelector("[data-testid=deploy-progress]");
  await m.waitForSelector("[data-testid=deployment-2]");
  await deploymentDone(m, 2);
  await m.waitForSelector("[data-testid=deploy-progress]", { state: "detached", timeout: 240000 });
  expect((await text(m, "[data-testid=deployment-2]")).includes("(current)"), "the redeploy is not the current deployment");
}, m);

await j.step("rolled back to the first deployment", async () => {
  m.once("dialog", (d) => d.accept());
  await m.click("[data-testid=rollback-1]");
  await m.waitForSelector("[data-testid=deployment-3]");
  await deploymentDone(m, 3);
  const row = await text(m, "[data-testid=deployment-3]");
  expect(row.includes("rollback to #1") && row.includes("(current)"), `the roll back's row reads ${row}`);
  await m.click("[data-testid=open-log-3]");
  await m.waitForSelector("[data-testid=log-status] >> text=complete");
}, m);

// A build's log longer than the viewer keeps, served in windows that cut
// lines in two, with one read failing halfway (as a daemon restarting
// would): the page keeps a capped tail in a window of rows, and reads on
// from the last offset it had.
await j.step("a long deployment log is windowed, capped and read on after a failure", async () => {
  const f = await j.page("long-log");
  await signIn(f, base, memberEmail, password);
  const total = 80000;
  const log = Array.from({ length: total }, (_, i) => `build step ${i + 1} ${"x".repeat(60)}`).join("\n") + "\n";
  const offsets = [];
  let failedAt = -1;
  await f.route("**/api/v1/tools/app_deployment_log", async (route) => {
    const args = JSON.parse(route.request().postData() || "{}");
    if (args.deployment !== 1) return route.continue();
    offsets.push(args.offset);
    if (failedAt < 0 && args.offset > log.length / 2) {
      failedAt = args.offset;
      return route.fulfill({ status: 503, json: { error: "unavailable", message: "the daemon is restarting" } });
    }
    const end = Math.min(log.length, args.offset + 65536);
    const finished = end >= log.length;
    const status = finished ? "done" : "building";
    const deployment = { id: 1, app: "web", trigger: "api", by: memberEmail, status, created_at: Date.now() };
    return route.fulfill({ json: { result: { log: log.slice(args.offset, end), offset: end, finished, status, deployment } } });
  });
  await f.goto(`${org}/apps/web`);
  await f.click("[data-testid=open-log-1]");
  await f.waitForSelector("[data-testid=log-status] >> text=complete", { timeout: 120000 });
  const at = offsets.indexOf(failedAt);
  expect(failedAt > 0 && offsets[at + 1] === failedAt, `after the failed read at ${failedAt} the page asked from ${offsets[at + 1]}`);
  expect(offsets.every((o, i) => i === 0 || o >= offsets[i - 1]), "the page read part of the log twice");
  const kept = Number(await f.getAttribute("[data-testid=deployment-log]", "data-lines"));
  const bytes = Number(await f.getAttribute("[data-testid=deployment-log]", "data-bytes"));
  expect(kept < total && bytes <= 4 * 1024 * 1024, `the page keeps ${kept} lines, ${bytes} bytes`);
  expect((await text(f, "[data-testid=app-deployments]")).includes("older lines dropped"), "the dropped lines are not told");
  const rows = await f.$$eval("[data-testid=deployment-log] .logline", (ls) => ls.map((l) => l.textContent));
  expect(rows.length < 200, `the log view holds ${rows.length} rows`);
  expect(rows.includes(`build step ${total} ${"x".repeat(60)}`), "the last line is not in view");
  const whole = rows.every((r) => /^build step \d+ x{60}$/.test(r));
  expect(whole, "a line cut by a window is shown in two");
  await f.context().close();
}, m);

await j.step("logs are followed and processes listed", async () => {
  await tab(m, "logs");
  await m.check("[data-testid=log-follow]");
  await m.waitForFunction(() => Number(document.querySelector("[data-testid=log-view]")?.getAttribute("data-lines") || 0) > 0, null, { timeout: 60000 });
  await m.fill("#f-log_filter", "tick");
  await j.check(m, "app-logs");
  await tab(m, "processes");
  await m.waitForFunction(() => document.querySelectorAll("[data-testid=top] tbody tr").length === 2);
  await j.check(m, "app-processes");
}, m);

await j.step("a shell and a command in a replica", async () => {
  await tab(m, "terminal");
  await m.waitForSelector("#f-term-replica option[value^=shop-production-web-]", { state: "attached" });
  await m.click("[data-testid=open-terminal]");
  await m.waitForSelector(".xterm-rows");
  await m.click("[data-testid=terminal]");
  await m.keyboard.type("echo ready\n");
  await m.waitForFunction(() =>
    [...(document.querySelector(".xterm-rows")?.children ?? [])].some((r) => (r.textContent || "").trim() === "ready"),
  );
  await j.check(m, "app-terminal-shell");
  await m.click("[data-testid=terminal-close]");
  await m.fill("#f-app_command", "echo hello from a replica");
  await m.click("[data-testid=app-exec-form] button[type=submit]");
  await m.waitForSelector("[data-testid=exit-code] >> text=0");
  expect((await text(m, "[data-testid=stdout]")).includes("hello from a replica"), "the command's output is not shown");
  await j.check(m, "app-terminal");
}, m);

const replicasShown = (page, n) =>
  page.waitForFunction((k) => {
    const dl = document.querySelector("[data-testid=app-facts]");
    const dt = [...(dl?.querySelectorAll("dt") ?? [])].find((d) => d.textContent === "Replicas");
    return dt?.nextElementSibling?.textContent === String(k);
  }, n);

await j.step("a setting changed in place, and the definition applied after its plan", async () => {
  await tab(m, "settings");
  await m.waitForSelector("[data-testid=manifest-editor] .cm-content");
  expect((await text(m, "[data-testid=manifest-editor]")).includes("name: web"), "the definition is not shown");
  await m.fill("#f-set-replicas", "1");
  await m.uncheck("[data-testid=settings-deploy]");
  await m.click("[data-testid=settings-form] button[type=submit]");
  await m.waitForSelector("[data-testid=settings-saved] >> text=next deploy");
  await replicasShown(m, 1);
  // The definition read before the change has two replicas: its plan says
  // so before it is applied.
  await m.click("[data-testid=manifest-plan] button[type=submit]");
  await m.waitForSelector("[data-testid=manifest-plan-result]");
  expect((await text(m, "[data-testid=manifest-plan-result]")).includes("replicas"), "the plan does not name the replicas");
  await j.check(m, "app-settings");
  await m.click("[data-testid=manifest-apply] button[type=submit]");
  await m.waitForSelector("[data-testid=manifest-applied]");
  await replicasShown(m, 2);
}, m);

// The viewer, beside the member, on the same pages.
const v = await j.page("viewer");
await j.step("a viewer is offered no change", async () => {
  await signIn(v, base, viewerEmail, password);
  await v.goto(`${org}/projects`);
  await v.waitForSelector("[data-testid=app-row-web]");
  for (const c of ["new-project", "new-env-shop", "delete-project-shop", "new-app-shop-production", "delete-env-shop-staging"])
    expect((await v.$$(`[data-testid=${c}]`)).length === 0, `the projects page offers a viewer ${c}`);
  await j.check(v, "projects-viewer");
  await v.goto(`${org}/apps/web`);
  await v.waitForSelector("[data-testid=deployment-1]");
  for (const c of ["deploy", "rollback-1", "rollback-2"]) expect((await v.$$(`[data-testid=${c}]`)).length === 0, `the app page offers a viewer ${c}`);
  await j.check(v, "app-viewer");
  await tab(v, "environment");
  await v.waitForSelector("[data-testid=env-text]");
  expect((await v.getAttribute("[data-testid=env-text]", "readonly")) !== null, "a viewer may edit the environment");
  for (const c of ["env-form] button[type=submit", "new-secret", "insert-secret"]) expect((await v.$$(`[data-testid=${c}]`)).length === 0, `a viewer is offered ${c}`);
  await tab(v, "terminal");
  expect((await v.$$("[data-testid=open-terminal]")).length === 0, "a viewer is offered a shell");
  await tab(v, "settings");
  await v.waitForSelector("[data-testid=settings-facts]");
  for (const c of ["settings-form", "delete-app", "manifest-plan"]) expect((await v.$$(`[data-testid=${c}]`)).length === 0, `a viewer is offered ${c}`);
  await j.check(v, "app-settings-viewer");
  await v.goto(`${org}/apps/new?project=shop&environment=production`);
  await v.waitForSelector("[data-testid=new-app] >> text=Making apps is for members of the org.");
  expect((await v.$$("[data-testid=new-app] form, [data-testid=app-kind]")).length === 0, "the new-app page offers a viewer its form");
}, v);

await j.step("a change a viewer forces shows the daemon's refusal", async () => {
  const direct = await forced(v, "app_deploy", { name: "web" });
  expect(direct.status === 403 && direct.body?.error === "forbidden", `a forced deploy answered ${JSON.stringify(direct)}`);
  // The role hook told that the viewer is a member: the controls show, and
  // the daemon refuses them all the same.
  await v.route("**/api/v1/tools/whoami", async (route) => {
    const r = await route.fetch();
    const body = await r.json();
    for (const mm of body.result.memberships) mm.role = "member";
    await route.fulfill({ response: r, json: body });
  });
  await v.goto(`${org}/apps/web`);
  await v.click("[data-testid=deploy]");
  await v.waitForSelector("[data-testid=app-deployments] [data-testid=error]");
  const said = await text(v, "[data-testid=app-deployments] [data-testid=error]");
  expect(said === direct.body.message, `the page showed ${JSON.stringify(said)}, the daemon said ${JSON.stringify(direct.body.message)}`);
  await v.goto(`${org}/projects`);
  await v.fill("#f-project-name", "forced");
  await v.click("[data-testid=new-project] button[type=submit]");
  await v.waitForSelector("[data-testid=new-project] [data-testid=error]");
  const refused = await forced(v, "project_create", { name: "forced" });
  expect((await text(v, "[data-testid=new-project] [data-testid=error]")) === refused.body?.message, "the project's refusal is not the daemon's");
  await v.unroute("**/api/v1/tools/whoami");
  await v.context().close();
}, v);

await j.step("the app is deleted by typing its name, with one call", async () => {
  await m.click("[data-testid=delete-app]");
  await m.waitForSelector("[data-testid=delete-app-dialog] input");
  await j.check(m, "app-delete");
  const confirm = "[data-testid=delete-app-dialog] button[type=submit]";
  await m.fill("[data-testid=delete-app-dialog] input", "we");
  expect(await m.isDisabled(confirm), "deletion is offered before the name is typed");
  await m.fill("[data-testid=delete-app-dialog] input", "web");
  const before = calls.filter((c) => c === "app_delete").length;
  await m.dblclick(confirm);
  await m.waitForURL("**/orgs/default/projects");
  await m.waitForSelector("[data-testid=env-shop-production] >> text=No apps yet.");
  const sent = calls.filter((c) => c === "app_delete").length - before;
  expect(sent === 1, `a double click sent ${sent} deletions`);
}, m);

await j.step("the empty project is deleted", async () => {
  m.once("dialog", (d) => d.accept());
  await m.click("[data-testid=delete-project-shop]");
  await m.waitForSelector("[data-testid=projects] >> text=No projects yet.");
  const stored = await m.evaluate(() => JSON.stringify({ ...localStorage }) + JSON.stringify({ ...sessionStorage }));
  expect(!stored.includes(webhookSecret), "the webhook secret was stored by the page");
}, m);

await j.finish();
