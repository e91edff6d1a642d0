// An org owner (a platform admin too) and a viewer through the operations
// pages, in chromium against kyv serve on the simulator: a workspace made,
// a terminal session in it, stopped and deleted by typing its name; a
// workspace image built from a recipe, its log followed, then removed; the
// audit log listing those actions with their actor, its chain verified, an
// entry opened, the history; a token made on the account page (shown once,
// then only its name), used by curl, revoked and refused; an org secret set
// (its value never shown again, nor kept) and deleted, and set again with
// the keyboard alone; the host and servers pages. The viewer is offered no
// change, and a change forced through shows the daemon's refusal. Every
// page is checked with axe at phone and desktop widths.
//
// Usage: node ops_admin.mjs BASE_URL NODE_MODULES_DIR SCREENSHOT_DIR ADMIN_EMAIL VIEWER_EMAIL PASSWORD
// Prints its steps on standard error and one JSON line on standard output.
import { execFileSync } from "node:child_process";
import { expect, focusedIs, journey, signIn, tabTo, text } from "./journey.mjs";

const [base, modules, shots, adminEmail, viewerEmail, password] = process.argv.slice(2);
const j = await journey(modules, shots);
const a = await j.page("admin");
const org = `${base}/orgs/acme`;
const secretValue = "s3cret-value-never-shown-7f1c";
const consoleText = [];
a.on("console", (m) => consoleText.push(m.text()));
// The page's own "are you sure" questions are answered yes.
a.on("dialog", (d) => d.accept());

// A tool call as the page would make it, on the page's session.
async function forced(page, tool, args) {
  return page.evaluate(
    async ([t, x]) => {
      const r = await fetch(`/orgs/acme/api/v1/tools/${t}`, {
        method: "POST",
        headers: { "Content-Type": "application/json", Accept: "application/json", "X-Kyv-Csrf": "1" },
        body: JSON.stringify(x),
      });
      return { status: r.status, body: await r.json().catch(() => null) };
    },
    [tool, args],
  );
}

// whoami with a bearer token, by curl: the HTTP status and the body.
function curlWhoami(token) {
  const out = execFileSync("curl", [
    "-s",
    "-w",
    "\n%{http_code}",
    "-X",
    "POST",
    "-H",
    `Authorization: Bearer ${token}`,
    "-H",
    "Content-Type: application/json",
    "--data-binary",
    "{}",
    `${org}/api/v1/tools/whoami`,
  ]).toString();
  const nl = out.lastIndexOf("\n");
  return { status: Number(out.slice(nl + 1)), body: out.slice(0, nl) };
}

// Nothing of the secret's value anywhere the page could keep it.
async function valueNowhere(page, where) {
  const kept = await page.evaluate(
    (v) => ({
      body: document.body.innerText.includes(v),
      inputs: [...document.querySelectorAll("input, textarea")].some((i) => i.value.includes(v)),
      url: location.href.includes(v),
      storage: JSON.stringify({ ...localStorage }).includes(v) || JSON.stringify({ ...sessionStorage }).includes(v),
    }),
    secretValue,
  );
  for (const [k, v] of Object.entries(kept)) expect(!v, `${where}: the secret's value is in the ${k}`);
  expect(!consoleText.some((t) => t.includes(secretValue)), `${where}: the secret's value went to the console`);
}

await j.step("the owner signs in", async () => {
  await signIn(a, base, adminEmail, password);
}, a);

await j.step("the nav offers Host and Servers to a platform admin", async () => {
  await a.waitForSelector("nav[aria-label=Main] a[href='/host']");
  await a.waitForSelector("nav[aria-label=Main] a[href='/servers']");
}, a);

await j.step("a workspace created from the list", async () => {
  await a.goto(`${org}/workspaces`);
  await a.waitForSelector("[data-testid=workspace-create]");
  await a.waitForSelector("[data-testid=workspaces]");
  await j.check(a, "workspaces-empty");
  await a.fill("#f-ws-image", "dev-herdr");
  await a.click("[data-testid=workspace-create] button[type=submit]");
  await a.waitForURL("**/orgs/acme/workspaces/workspace", { timeout: 180000 });
  await a.waitForSelector("[data-testid=workspace-state][data-state=running]", { timeout: 180000 });
}, a);

await j.step("its terminal opened in a named session", async () => {
  await a.fill("[data-testid=new-session] input", "main");
  await a.click("[data-testid=new-session] button[type=submit]");
  await a.waitForSelector(".xterm-rows");
  await a.click("[data-testid=terminal]");
  await a.keyboard.type("echo got-$((40+2))\n");
  await a.waitForFunction(() => (document.querySelector(".xterm-rows")?.textContent || "").includes("got-42"));
  await j.check(a, "workspace");
}, a);

await j.step("the workspace stopped", async () => {
  await a.click("[data-testid=ws-stop]");
  await a.waitForSelector("[data-testid=workspace-state][data-state=stopped]", { timeout: 120000 });
  await a.waitForSelector("[data-testid=ws-start]");
}, a);

await j.step("the workspace deleted by typing its name", async () => {
  await a.click("[data-testid=ws-delete]");
  const dialog = "[data-testid=ws-delete-dialog]";
  await a.waitForSelector(`${dialog} input`);
  expect(await a.isDisabled(`${dialog} button[type=submit]`), "Delete works before the name is typed");
  await a.fill(`${dialog} input`, "workspace");
  await a.click(`${dialog} button[type=submit]`);
  await a.waitForURL("**/orgs/acme/workspaces", { timeout: 120000 });
  await a.waitForSelector("[data-testid=workspaces]:has-text(\"no workspace yet\")");
}, a);

await j.step("a workspace image built from a recipe, its log followed to the end, then removed", async () => {
  await a.fill("#f-img-alias", "journey-tools");
  await a.fill("#f-img-base", "dev-herdr");
  await a.fill("#f-img-description", "The journey's tools");
  await a.fill("#f-img-recipe", "set -eu\necho making the journey image\necho ready >/opt/marker\n");
  await a.click("[data-testid=image-build] button[type=submit]");
  await a.waitForSelector("[data-testid=image-build-lines]");
  await a.waitForSelector("[data-testid=image-build-state][data-state=succeeded]", { timeout: 180000 });
  const lines = await a.$$eval("[data-testid=image-build-lines] .logline", (ls) => ls.map((l) => l.textContent));
  expect(lines.includes("making the journey image"), `the build's log reads ${JSON.stringify(lines)}`);
  expect(lines.some((l) => l.startsWith("published journey-tools")), `the build's log ends ${JSON.stringify(lines.slice(-3))}`);
  await a.waitForSelector("[data-testid=image-journey-tools]");
  await j.check(a, "workspace-image-built");
  await a.click("[data-testid=image-remove-journey-tools]");
  const dialog = "[data-testid=image-remove-journey-tools-dialog]";
  await a.fill(`${dialog} input`, "journey-tools");
  await a.click(`${dialog} button[type=submit]`);
  await a.waitForSelector("[data-testid=image-journey-tools]", { state: "detached" });
}, a);

await j.step("the audit log lists the journey's actions with their actor", async () => {
  await a.goto(`${org}/audit`);
  await a.waitForSelector("[data-testid=audit-rows] tbody tr");
  const rows = await a.$$eval("[data-testid=audit-rows] tbody tr", (trs) => trs.map((tr) => tr.innerText));
  for (const action of ["workspace_create", "workspace_stop", "workspace_delete"]) {
    const row = rows.find((r) => r.includes(action));
    expect(row, `no audit row for ${action}: ${rows.slice(0, 10).join(" | ")}`);
    expect(row.includes(adminEmail), `the ${action} row does not name ${adminEmail}: ${row}`);
  }
  await j.check(a, "audit");
}, a);

await j.step("an audit entry opened in full, its filters narrowing the list", async () => {
  await a.click("[data-testid=audit-rows] tbody tr:first-child button");
  await a.waitForSelector("[data-testid=audit-record]");
  expect((await text(a, "[data-testid=audit-record]")).includes('"hash"'), "the full record lacks its hash");
  await a.fill("#f-audit-action", "workspace_delete");
  await a.click("[data-testid=audit-filters] button[type=submit]");
  await a.waitForFunction(() => {
    const rows = [...document.querySelectorAll("[data-testid=audit-rows] tbody tr")];
    return rows.length > 0 && rows.every((r) => r.textContent.includes("workspace_delete"));
  });
}, a);

await j.step("Verify the chain says intact", async () => {
  await a.click("[data-testid=audit-verify]");
  await a.waitForSelector("[data-testid=verify-result]");
  const said = await text(a, "[data-testid=verify-result]");
  expect(said.includes("The chain is intact."), `the check said: ${said}`);
}, a);

await j.step("the history, linked from the audit log", async () => {
  await a.click("[data-testid=history-link]");
  await a.waitForURL("**/orgs/acme/history");
  await a.waitForSelector("[data-testid=history] li");
  expect((await text(a, "[data-testid=history]")).includes("workspace"), "the history says nothing of the workspace");
  await j.check(a, "history");
}, a);

let token = "";
await j.step("a token made on the account page is shown once", async () => {
  await a.goto(`${base}/account`);
  await a.waitForSelector("[data-testid=token-form]");
  await a.fill("#f-token_name", "by-curl");
  await a.fill("#f-token_org", "acme");
  await a.click("[data-testid=token-form] button[type=submit]");
  await a.waitForSelector("[data-testid=shown-once]");
  token = (await text(a, "[data-testid=shown-once]")).trim();
  expect(token.length > 16, "no token shown");
  expect((await text(a, ".shown-once")).includes("shown only this once"), "the page does not say it is shown once");
  await j.check(a, "account-token");
  await a.click("[data-testid=shown-once-done]");
  await a.waitForSelector("[data-testid=shown-once]", { state: "detached" });
  expect(!(await a.content()).includes(token), "the token is still on the page after Done");
  await a.reload();
  await a.waitForSelector("text=by-curl");
  expect(!(await a.content()).includes(token), "the token is on the page again");
}, a);

await j.step("curl calls whoami with the token", async () => {
  const r = curlWhoami(token);
  expect(r.status === 200, `whoami answered ${r.status}: ${r.body}`);
  expect(r.body.includes(adminEmail), `whoami is not the owner: ${r.body}`);
}, a);

await j.step("the token revoked, and curl refused", async () => {
  const row = a.locator("tr", { hasText: "by-curl" });
  await row.locator("button", { hasText: "Revoke" }).click();
  await a.waitForSelector("text=by-curl", { state: "detached" });
  const r = curlWhoami(token);
  expect(r.status === 401, `a revoked token got ${r.status}: ${r.body}`);
}, a);

await j.step("markup someone typed into a name stays text in the audit log", async () => {
  const made = await a.evaluate(async () => {
    const r = await fetch("/api/v1/auth/tokens", {
      method: "POST",
      headers: { "Content-Type": "application/json", Accept: "application/json", "X-Kyv-Csrf": "1" },
      body: JSON.stringify({ name: "<img src=x id=evil>", org: "acme" }),
    });
    return r.status;
  });
  expect(made === 200 || made === 201, `the token with markup in its name answered ${made}`);
  await a.goto(`${org}/audit`);
  await a.fill("#f-audit-action", "auth.token_create");
  await a.click("[data-testid=audit-filters] button[type=submit]");
  await a.waitForSelector("[data-testid=audit-rows] tbody tr:has-text('<img src=x id=evil>')");
  await a.click("[data-testid=audit-rows] tbody tr:has-text('<img src=x id=evil>') button");
  await a.waitForSelector("[data-testid=audit-record]:has-text('<img src=x id=evil>')");
  expect(!(await a.$("#evil")), "the name became an element");
}, a);

await j.step("an org secret set, its value never shown again", async () => {
  await a.goto(`${org}/settings`);
  await a.waitForSelector("[data-testid=secret-form]");
  await a.waitForSelector("[data-testid=org-facts]");
  await a.fill("#f-secret-name", "api_key");
  await a.fill("#f-secret-value", secretValue);
  await a.click("[data-testid=secret-form] button[type=submit]");
  await a.waitForSelector("[data-testid=secret-api_key]");
  await a.waitForSelector("[data-testid=secret-saved]");
  await valueNowhere(a, "after setting it");
  await a.click("[data-testid=secret-api_key] button >> text=Inspect");
  await a.waitForSelector("[data-testid=secret-inspect]");
  await valueNowhere(a, "after inspecting it");
  await j.check(a, "settings");
}, a);

await j.step("the secret deleted by typing its name", async () => {
  await a.click("[data-testid=secret-delete-api_key]");
  const dialog = "[data-testid=secret-delete-api_key-dialog]";
  await a.fill(`${dialog} input`, "api_key");
  await a.click(`${dialog} button[type=submit]`);
  await a.waitForSelector("[data-testid=secret-api_key]", { state: "detached" });
  await a.goto(`${org}/overview`);
  await valueNowhere(a, "after leaving the page");
}, a);

await j.step("a secret set with the keyboard alone", async () => {
  await a.goto(`${org}/settings`);
  await a.waitForSelector("[data-testid=secret-form]");
  await a.focus("body");
  await tabTo(a, "the secret's name", focusedIs, "#f-secret-name", 120);
  await a.keyboard.type("typed_key");
  await tabTo(a, "the secret's value", focusedIs, "#f-secret-value");
  await a.keyboard.type(secretValue);
  await a.keyboard.press("Enter");
  await a.waitForSelector("[data-testid=secret-typed_key]");
  await valueNowhere(a, "after setting it by keyboard");
}, a);

await j.step("the host page as a platform admin", async () => {
  await a.goto(`${base}/host`);
  await a.waitForSelector("h2 >> text=An org's instances");
  await a.waitForFunction(() => !document.body.innerText.includes("loading…"));
  await j.check(a, "host");
}, a);

await j.step("the servers page shows what the tools answer", async () => {
  await a.goto(`${base}/servers`);
  await a.waitForSelector("[data-testid=servers], [data-testid=error]");
  await j.check(a, "servers");
}, a);

const v = await j.page("viewer");
await j.step("the viewer is offered nothing to change", async () => {
  await signIn(v, base, viewerEmail, password);
  await v.goto(`${org}/workspaces`);
  await v.waitForSelector("[data-testid=workspaces]");
  expect(!(await v.$("[data-testid=workspace-create]")), "the viewer is offered Create");
  await j.check(v, "viewer-workspaces");
  await v.goto(`${org}/settings`);
  await v.waitForSelector("[data-testid=secrets]");
  expect(!(await v.$("[data-testid=secret-form]")), "the viewer is offered the secret form");
  expect(!(await v.$("[data-testid^=secret-delete-]")), "the viewer is offered Delete");
  await j.check(v, "viewer-settings");
}, v);

await j.step("a viewer's forced change is refused", async () => {
  const r = await forced(v, "secret_set", { name: "typed_key", value: btoa("x") });
  expect(r.status === 403, `a viewer's secret_set answered ${r.status}: ${JSON.stringify(r.body)}`);
  const w = await forced(v, "workspace_create", { image: "dev-herdr" });
  expect(w.status === 403, `a viewer's workspace_create answered ${w.status}: ${JSON.stringify(w.body)}`);
  // The audit log is not in a viewer's menu, and its address says why.
  expect(!(await v.$("nav[aria-label=Main] a[href$='/audit']")), "the viewer's menu offers the audit log");
  await v.goto(`${org}/audit`);
  await v.waitForSelector("[data-testid=audit-refused]");
  expect(!(await v.$("[data-testid=error]")), "the viewer's audit page shows a raw refusal");
}, v);

await j.finish();
