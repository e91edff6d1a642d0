// The template pages as people use them, in chromium against kyv serve on
// the simulator: a member finds whoami in the catalog by words and tags,
// reads its page, deploys it into a project environment (the plan first,
// then the deploy, one call for a double click), sees the instance listed
// and removes it; a viewer beside them is offered no change and a forced
// one shows the daemon's refusal; a platform admin adds a catalog whose
// template is all markup and script links, which read as text and run
// nothing, types a secret value that reaches no URL, storage or console,
// and removes the catalog. Every page is checked with axe at phone and
// desktop widths and kept as a screenshot.
//
// Usage: node templates.mjs BASE_URL NODE_MODULES_DIR SCREENSHOT_DIR MEMBER_EMAIL VIEWER_EMAIL ADMIN_EMAIL PASSWORD CATALOG_DIR
// Prints its steps on standard error and one JSON line on standard output:
// {ok, failed, steps, problems, axe, timings}.
import { expect, forced, journey, signIn, text } from "./journey.mjs";

const [base, modules, shots, memberEmail, viewerEmail, adminEmail, password, catalogDir] = process.argv.slice(2);
const j = await journey(modules, shots);
const m = await j.page("member");
const org = `${base}/orgs/default`;
const card = (ref) => `[data-testid="template-${ref}"]`;

async function toast(page, what) {
  await page.waitForFunction(
    (w) => [...document.querySelectorAll("[data-testid=toast]")].some((t) => (t.textContent || "").includes(w)),
    what,
  );
}

// The template_deploy calls the page makes, dry runs apart.
const deploys = [];
m.on("request", (r) => {
  if (!r.url().endsWith("/tools/template_deploy")) return;
  const body = JSON.parse(r.postData() || "{}");
  if (!body.dry_run) deploys.push(body);
});

await j.step("a member opens the catalog and sees every built-in template with its logo", async () => {
  await signIn(m, base, memberEmail, password);
  await m.click("nav[aria-label=Main] >> text=Templates");
  await m.waitForSelector(card("builtin/whoami"));
  await m.waitForSelector(`${card("builtin/gitea")} img[data-testid=template-logo]`);
  // Logos come from the daemon's own route, never a catalog's address.
  const srcs = await m.$$eval("[data-testid=template-list] img", (is) => is.map((i) => i.getAttribute("src") || ""));
  expect(srcs.length >= 8, `only ${srcs.length} logos are drawn`);
  expect(srcs.every((s) => s.startsWith("/api/v1/templates/builtin/")), `a logo's address is ${srcs.find((s) => !s.startsWith("/api/"))}`);
  // The first row's logos are in view, so loaded at once (the others as
  // they scroll in).
  await m.waitForFunction(() => {
    const i = document.querySelector('[data-testid="template-builtin/gitea"] img');
    return i instanceof HTMLImageElement && i.complete && i.naturalWidth > 0;
  });
  expect((await m.$$("[data-testid=catalog-add]")).length === 0, "a member is offered to add a catalog");
  await j.check(m, "templates");
}, m);

await j.step("words and a tag narrow the catalog", async () => {
  await m.fill("#f-template-query", "echoes request");
  await m.waitForFunction(() => document.querySelectorAll("[data-testid=template-list] > li").length === 1);
  await m.waitForSelector(card("builtin/whoami"));
  await m.fill("#f-template-query", "no template says this");
  await m.waitForSelector("text=No template matches the search.");
  await m.fill("#f-template-query", "");
  await m.selectOption("#f-template-tag", "testing");
  await m.waitForSelector(card("builtin/whoami"));
  const shown = await m.$$eval("[data-testid=template-list] > li", (ls) => ls.map((l) => l.getAttribute("data-testid")));
  expect(!shown.includes("template-builtin/gitea"), "the tag filter kept gitea");
}, m);

await j.step("whoami's page shows its service and variables", async () => {
  await m.click(`${card("builtin/whoami")} h2 a`);
  await m.waitForURL("**/orgs/default/templates/builtin%2Fwhoami");
  await m.waitForSelector("[data-testid=app-web] >> text=docker:traefik/whoami:v1.10");
  await m.waitForSelector("[data-testid=variable-name] >> text=kyv");
  await m.waitForSelector("[data-testid=variable-domain]");
  await m.waitForSelector("[data-testid=deploy-form]");
  expect(await m.isDisabled("[data-testid=deploy-button]"), "Deploy is offered before the plan");
  await j.check(m, "template");
}, m);

await j.step("the plan for the shop's staging environment", async () => {
  await m.waitForSelector("#f-deploy-project option[value=shop]", { state: "attached" });
  await m.selectOption("#f-deploy-project", "shop");
  await m.waitForSelector("#f-deploy-environment option[value=staging]", { state: "attached" });
  await m.selectOption("#f-deploy-environment", "staging");
  await m.fill("#f-deploy-name", "hello");
  await m.fill("#f-var-name", "greeter");
  await m.click("[data-testid=deploy-plan-button]");
  await m.waitForSelector("[data-testid=deploy-plan] >> text=The plan: hello in shop / staging");
  expect((await text(m, "[data-testid=plan-apps]")).includes("hello (docker:traefik/whoami:v1.10)"), "the plan does not name the app");
  await m.waitForSelector("[data-testid=plan-var-name] >> text=greeter");
  expect(deploys.length === 0, "the plan deployed");
  await j.check(m, "template-plan");
  // A change in the form asks for a new plan.
  await m.fill("#f-var-name", "greeter2");
  await m.waitForSelector("[data-testid=deploy-button]:disabled");
  await m.fill("#f-var-name", "greeter");
  await m.click("[data-testid=deploy-plan-button]");
  await m.waitForSelector("[data-testid=deploy-button]:enabled");
}, m);

await j.step("the deploy runs once for a double click and lands", async () => {
  const t0 = Date.now();
  await m.dblclick("[data-testid=deploy-button]");
  await m.waitForSelector("[data-testid=deploy-progress], [data-testid=deploy-outcome]");
  await m.waitForSelector("[data-testid=deploy-outcome][data-ok=true]", { timeout: 180000 });
  j.timings.deploy_ms = Date.now() - t0;
  await toast(m, "hello deployed");
  expect(deploys.length === 1, `${deploys.length} deploy calls for one double click`);
  expect(deploys[0].project === "shop" && deploys[0].environment === "staging" && deploys[0].values.name === "greeter", `the deploy sent ${JSON.stringify(deploys[0])}`);
  await m.waitForSelector("[data-testid=deploy-outcome] >> text=done");
  await m.waitForSelector("[data-testid=instance-hello] [data-testid=instance-state] >> text=deployed");
  await j.check(m, "template-deployed");
}, m);

await j.step("the catalog page lists the instance", async () => {
  await m.click("[data-testid=template-page] .crumbs a");
  await m.waitForSelector("[data-testid=instance-hello] >> text=shop / staging");
  await m.waitForSelector("[data-testid=instance-hello] a >> text=hello");
  await m.waitForSelector("[data-testid=remove-instance-hello]");
}, m);

// The viewer, beside the member.
const v = await j.page("viewer");
await j.step("a viewer is offered no change", async () => {
  await signIn(v, base, viewerEmail, password);
  await v.goto(`${org}/templates`);
  await v.waitForSelector("[data-testid=instance-hello]");
  for (const c of ["remove-instance-hello", "catalog-add", "catalog-list"]) {
    expect((await v.$$(`[data-testid=${c}]`)).length === 0, `the templates page offers a viewer ${c}`);
  }
  await j.check(v, "templates-viewer");
  await v.goto(`${org}/templates/builtin%2Fwhoami`);
  await v.waitForSelector("[data-testid=template-variables]");
  await v.waitForSelector("[data-testid=instance-hello]");
  expect((await v.$$("[data-testid=deploy-form]")).length === 0, "a viewer is offered Deploy");
  expect((await v.$$("[data-testid=remove-instance-hello]")).length === 0, "a viewer is offered Remove");
  await j.check(v, "template-viewer");
}, v);

await j.step("a deploy a viewer forces shows the daemon's refusal", async () => {
  const direct = await forced(v, "template_deploy", { template: "builtin/whoami", project: "shop", name: "forced" });
  expect(direct.status === 403 && direct.body?.error === "forbidden", `a forced deploy answered ${JSON.stringify(direct)}`);
  // The role hook told that the viewer is a member: the form shows, and
  // the daemon refuses it all the same.
  await v.route("**/api/v1/tools/whoami", async (route) => {
    const r = await route.fetch();
    const body = await r.json();
    for (const mm of body.result.memberships) mm.role = "member";
    await route.fulfill({ response: r, json: body });
  });
  await v.reload();
  await v.waitForSelector("#f-deploy-project option[value=shop]", { state: "attached" });
  await v.fill("#f-deploy-name", "forced");
  await v.click("[data-testid=deploy-plan-button]");
  await v.waitForSelector("[data-testid=deploy-plan], [data-testid=deploy-form] [data-testid=error]");
  if (await v.$("[data-testid=deploy-plan]")) await v.click("[data-testid=deploy-button]");
  await v.waitForSelector("[data-testid=deploy-form] [data-testid=error]");
  const said = await text(v, "[data-testid=deploy-form] [data-testid=error]");
  expect(said === direct.body.message, `the page showed ${JSON.stringify(said)}, the daemon said ${JSON.stringify(direct.body.message)}`);
  await v.unroute("**/api/v1/tools/whoami");
}, v);
await v.context().close();

// The platform admin and the catalog of markup.
const a = await j.page("admin");
const consoleText = [];
a.on("console", (msg) => consoleText.push(msg.text()));
await j.step("a platform admin adds a catalog", async () => {
  await signIn(a, base, adminEmail, password);
  await a.goto(`${org}/templates`);
  await a.waitForSelector("[data-testid=catalog-add]");
  await a.fill("#f-catalog-name", "hostile");
  await a.selectOption("#f-catalog-format", "native");
  await a.fill("#f-catalog-location", catalogDir);
  await a.click("[data-testid=catalog-add] button[type=submit]");
  await toast(a, "catalog hostile added");
  await a.waitForSelector("[data-testid=catalog-hostile]");
  await a.waitForSelector(card("hostile/hostile"));
  await j.check(a, "templates-admin");
}, a);

await j.step("a catalog's markup and script links read as text and run nothing", async () => {
  const sel = card("hostile/hostile");
  const desc = await text(a, `${sel} [data-testid=template-description]`);
  expect(desc === "<img src=x onerror=window.__pwned=1> [x](javascript:alert(1))", `the card's description reads ${JSON.stringify(desc)}`);
  expect((await text(a, `${sel} h2`)) === "Hostile <b>name</b>", "the name is not shown as written");
  const look = () =>
    a.evaluate(() => ({
      pwned: window.__pwned,
      imgs: [...document.querySelectorAll("main img")].map((i) => i.getAttribute("src")),
      scripted: document.querySelectorAll('a[href^="javascript"], main b, main i').length,
    }));
  let seen = await look();
  expect(seen.pwned === undefined, "the description's handler ran");
  expect(seen.scripted === 0, "a catalog's text became an element");
  expect(seen.imgs.every((s) => s.startsWith("/api/v1/templates/")), `an image from ${JSON.stringify(seen.imgs)}`);
  // Its logo, refused by the daemon's guard, falls back to the initial.
  await a.waitForSelector(`${sel} .tpl-initial`);
  await a.click(`${sel} h2 a`);
  await a.waitForSelector("[data-testid=template-page] [data-testid=template-description]");
  expect((await text(a, "[data-testid=template-page] [data-testid=template-description]")).includes("[x](javascript:alert(1))"), "the page's description is not as written");
  await a.waitForSelector("[data-testid=variable-api_key] >> text=API key <i>here</i>");
  await a.waitForSelector("[data-testid=variable-pw] [data-testid=generated]");
  seen = await look();
  expect(seen.pwned === undefined && seen.scripted === 0, "the template's page made an element of its text");
  expect(seen.imgs.every((s) => s.startsWith("/api/v1/templates/")), `an image from ${JSON.stringify(seen.imgs)}`);
  await j.check(a, "template-hostile");
}, a);

await j.step("a typed secret reaches no URL, storage, console or plan", async () => {
  const typed = "typed-secret-5c1e08";
  expect((await a.getAttribute("#f-var-api_key", "type")) === "password", "the secret's field shows what is typed");
  expect((await a.$$("#f-var-pw")).length === 0, "a generated secret is asked for");
  await a.fill("#f-var-api_key", typed);
  await a.click("[data-testid=deploy-plan-button]");
  await a.waitForSelector("[data-testid=deploy-plan]");
  await a.waitForSelector("[data-testid=plan-var-api_key] >> text=secret");
  const stored = await a.evaluate(() => JSON.stringify({ ...localStorage }) + JSON.stringify({ ...sessionStorage }));
  const shown = await a.evaluate(() => document.querySelector("[data-testid=deploy-plan]")?.textContent || "");
  expect(!a.url().includes(typed), "the secret reached the URL");
  expect(!stored.includes(typed), "the secret reached the browser's storage");
  expect(!consoleText.some((t) => t.includes(typed)), "the secret reached the console");
  expect(!shown.includes(typed), "the plan shows the secret");
  await j.check(a, "template-hostile-plan");
}, a);

await j.step("the platform admin removes the catalog", async () => {
  await a.goto(`${org}/templates`);
  await a.waitForSelector("[data-testid=remove-catalog-hostile]");
  a.once("dialog", (d) => d.accept());
  await a.click("[data-testid=remove-catalog-hostile]");
  await toast(a, "catalog hostile removed");
  await a.waitForSelector("[data-testid=catalog-list] >> text=No catalog added.");
  await a.waitForSelector(card("hostile/hostile"), { state: "detached" });
}, a);
await a.context().close();

await j.step("the member removes the instance by typing its name", async () => {
  await m.click("[data-testid=remove-instance-hello]");
  await m.waitForSelector("[data-testid=remove-instance-hello-dialog] input");
  await j.check(m, "template-remove");
  const confirm = "[data-testid=remove-instance-hello-dialog] button[type=submit]";
  await m.fill("[data-testid=remove-instance-hello-dialog] input", "hell");
  expect(await m.isDisabled(confirm), "removal is offered before the name is typed");
  await m.fill("[data-testid=remove-instance-hello-dialog] input", "hello");
  await m.click(confirm);
  await toast(m, "hello removed");
  await m.waitForSelector("[data-testid=instance-hello]", { state: "detached" });
  await m.waitForSelector("[data-testid=template-instances] >> text=Nothing deployed yet.");
  const apps = await forced(m, "app_list", {});
  expect(!JSON.stringify(apps.body).includes('"hello"'), `the instance's app is left: ${JSON.stringify(apps.body)}`);
  await j.check(m, "templates-after");
}, m);

await j.finish();
