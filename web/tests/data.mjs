// A database's journey in chromium against kyv serve on the simulator: a
// PostgreSQL database made on the new-app page, its connection read with the
// password as a secret reference, the password revealed and gone with the
// page (never in the address, storage or console), a job on it that runs
// psql now and shows its log (then changed, and deleted with one call
// however often it is clicked), a destination on the test S3 store, a backup
// now with its size, a restore behind the confirmation that names the
// database and the backup's time, sent once however often it is confirmed,
// and the backup's schedule changed and turned off.
// A viewer on the same tabs is offered no change, and a change forced
// through shows the daemon's refusal. Every page is checked with axe at
// phone and desktop widths.
//
// Usage: node data.mjs BASE_URL NODE_MODULES_DIR SCREENSHOT_DIR EMAIL VIEWER_EMAIL PASSWORD S3_ENDPOINT S3_BUCKET S3_ACCESS_KEY S3_SECRET_KEY
// Prints its steps on standard error and one JSON line on standard output.
import { expect, forced, journey, signIn, text } from "./journey.mjs";

const [base, modules, shots, email, viewerEmail, password, s3, bucket, accessKey, secretKey] = process.argv.slice(2);
const j = await journey(modules, shots);
const m = await j.page("member");
const org = `${base}/orgs/default`;
const consoleText = [];
m.on("console", (msg) => consoleText.push(msg.text()));

async function tab(page, name) {
  await page.click(`[data-testid=tab-${name}]`);
  await page.waitForSelector(`[data-testid=tab-body-${name}]`);
}

// Where a secret value must never be: the address, storage, the console.
async function nowhere(page, value, what) {
  expect(!page.url().includes(value), `${what} is in the address`);
  const stored = await page.evaluate(() => JSON.stringify({ ...localStorage }) + JSON.stringify({ ...sessionStorage }));
  expect(!stored.includes(value), `${what} is in the browser's storage`);
  expect(!consoleText.some((t) => t.includes(value)), `${what} is in the console`);
}

let pw = "";

await j.step("a PostgreSQL database is made on the new-app page", async () => {
  await signIn(m, base, email, password);
  await m.goto(`${org}/apps/new?project=shop&environment=production`);
  await m.click("[data-testid=kind-database]");
  await m.waitForSelector("[data-testid=new-database]");
  await j.check(m, "new-database");
  await m.fill("#f-db_name", "main-db");
  await m.selectOption("#f-db_engine", "postgres");
  await m.click("[data-testid=new-database] button[type=submit]");
  await m.waitForURL("**/orgs/default/apps/main-db");
  await m.waitForSelector("[data-testid=app-page]");
}, m);

await j.step("its connection shows the password as a secret reference", async () => {
  await tab(m, "database");
  await m.waitForSelector("[data-testid=db-connection]");
  const ref = "${{secret.db.main-db.password}}";
  expect((await text(m, "[data-testid=db-password]")).includes(ref), `the password shows ${await text(m, "[data-testid=db-password]")}`);
  expect((await text(m, "[data-testid=db-url]")).includes(ref), `the URL shows ${await text(m, "[data-testid=db-url]")}`);
  expect((await text(m, "[data-testid=db-engine]")).startsWith("postgres 17"), `the engine shows ${await text(m, "[data-testid=db-engine]")}`);
  expect((await text(m, "[data-testid=db-port]")) === "5432", "the port is not 5432");
  expect((await text(m, "[data-testid=db-user]")) === "main_db", `the user shows ${await text(m, "[data-testid=db-user]")}`);
  await j.check(m, "app-database");
}, m);

await j.step("the revealed password is gone when the tab is left", async () => {
  await m.click("[data-testid=db-reveal]");
  await m.waitForSelector("[data-testid=db-password-value]");
  pw = await text(m, "[data-testid=db-password-value]");
  expect(pw.length === 32, `a password of ${pw.length} characters`);
  expect((await text(m, "[data-testid=db-url-value]")).includes(pw), "the URL holds no password");
  await nowhere(m, pw, "the password");
  await tab(m, "jobs");
  const body = await m.evaluate(() => document.documentElement.outerHTML);
  expect(!body.includes(pw), "the password is still in the page");
  await tab(m, "database");
  await m.waitForSelector("[data-testid=db-connection]");
  expect(!(await m.$("[data-testid=db-password-value]")), "the password shows again unasked");
}, m);

await j.step("the database comes up", async () => {
  await m.waitForSelector("[data-testid=app-state][data-state=converged]", { timeout: 240000 });
}, m);

await j.step("a job runs psql now and its log shows the answer", async () => {
  await tab(m, "jobs");
  await m.click("[data-testid=job-new]");
  await m.fill("#f-job-new-name", "ping");
  await m.fill("#f-job-new-schedule", "30 2 * * *");
  await m.fill("#f-job-new-command", `sh -c 'PGPASSWORD="$POSTGRES_PASSWORD" psql -X -h /var/run/postgresql -U "$POSTGRES_USER" -d "$POSTGRES_DB" -c "select 1"'`);
  await m.click("[data-testid=job-new-form] button[type=submit]");
  await m.waitForSelector("[data-testid=job-ping]");
  const row = await text(m, "[data-testid=job-ping]");
  expect(row.includes("every day at 02:30 UTC") && row.includes("30 2 * * *"), `the schedule reads ${row}`);
  await m.click("[data-testid=job-open-ping]");
  await m.click("[data-testid=job-run-now]");
  await m.waitForSelector("[data-testid=job-run-log][data-finished=true]", { timeout: 120000 });
  const log = await text(m, "[data-testid=job-run-log]");
  expect(log.includes("(1 row)"), `the run's log reads ${JSON.stringify(log)}`);
  await m.waitForSelector("[data-testid=job-runs] [data-state=succeeded]");
  await j.check(m, "app-jobs");
}, m);

await j.step("a destination on the test store is added and its key kept out of the page", async () => {
  await tab(m, "backups");
  await m.click("[data-testid=destination-new]");
  await m.fill("#f-dest-name", "store");
  await m.fill("#f-dest-endpoint", s3);
  await m.fill("#f-dest-bucket", bucket);
  await m.fill("#f-dest-access", accessKey);
  await m.fill("#f-dest-secret", secretKey);
  await m.check("[data-testid=destination-form] >> text=Create the bucket");
  await m.click("[data-testid=destination-form] button[type=submit]");
  await m.waitForSelector("[data-testid=destination-result]");
  const said = await text(m, "[data-testid=destination-result]");
  expect(said.includes("worked"), `the destination's test: ${said}`);
  expect((await m.inputValue("#f-dest-secret")) === "", "the secret key stays in the form");
  const body = await m.evaluate(() => document.documentElement.outerHTML);
  expect(!body.includes(secretKey), "the secret key is in the page");
  await nowhere(m, secretKey, "the secret key");
  await m.waitForSelector("[data-testid=destinations] >> text=store");
}, m);

let size = "";
await j.step("a backup now shows its size and log", async () => {
  await m.click("[data-testid=backup-new]");
  await m.waitForSelector("[data-testid=backup-new-form]");
  await m.click("[data-testid=backup-new-form] button[type=submit]");
  await m.waitForSelector("[data-testid=backup-main-db-daily]");
  await m.click("[data-testid=backup-open-main-db-daily]");
  await m.click("[data-testid=backup-run-now]");
  await m.waitForSelector("[data-testid=backup-run-log][data-finished=true]", { timeout: 180000 });
  await m.waitForSelector("[data-testid=backup-runs] [data-state=succeeded]");
  size = await text(m, "[data-testid^=backup-run-size-]");
  expect(/\d+(\.\d)? (B|KiB|MiB)/.test(size), `the run's size reads ${size}`);
  expect((await text(m, "[data-testid=backup-run-log]")).length > 0, "the run's log is empty");
  await m.waitForSelector("[data-testid=backup-files] tbody tr");
  await j.check(m, "app-backups");
}, m);

await j.step("a restore asks first, naming the database and the time, and runs once", async () => {
  await m.click("[data-testid=backup-files] button[data-testid^=restore-]");
  const dialog = "dialog[open]";
  await m.waitForSelector(dialog);
  const said = await text(m, dialog);
  const taken = await text(m, "[data-testid=backup-files] tbody tr th");
  expect(said.includes("main-db") && said.includes(taken), `the confirmation reads ${said}`);
  await j.check(m, "restore-confirm");
  await m.fill(`${dialog} input`, "main-db");
  await m.dblclick(`${dialog} button[type=submit]`);
  await m.waitForSelector("[data-testid=restore-run-log][data-finished=true]", { timeout: 180000 });
  const runs = await forced(m, "backup_runs", { restores: true });
  expect(runs.status === 200 && runs.body.result.runs.length === 1, `restores: ${JSON.stringify(runs.body)}`);
  expect(runs.body.result.runs[0].status === "succeeded", `the restore: ${JSON.stringify(runs.body.result.runs[0])}`);
}, m);

await j.step("the backup's schedule is changed and turned off", async () => {
  await m.click("[data-testid=backup-edit]");
  await m.fill("#f-be-main-db-daily-schedule", "0 3 * * 1");
  await m.uncheck("[data-testid=backup-edit-form] >> text=Runs on its schedule");
  await m.click("[data-testid=backup-edit-form] button[type=submit]");
  await m.waitForSelector("[data-testid=backup-detail] >> text=every Monday at 03:00 UTC");
  await m.waitForSelector("[data-testid=backup-detail] >> text=(disabled)");
  const listed = await forced(m, "backup_list", { database: "main-db" });
  const spec = listed.body?.result?.backups?.[0]?.backup;
  expect(spec?.enabled === false && spec?.schedule === "0 3 * * 1", `the backup is now ${JSON.stringify(spec)}`);
}, m);

await j.step("the job's last run shows in the list, and its schedule is changed", async () => {
  await tab(m, "jobs");
  await m.waitForSelector("[data-testid=job-ping] [data-state=succeeded]");
  await m.click("[data-testid=job-open-ping]");
  await m.click("[data-testid=job-edit]");
  await m.fill("#f-job-edit-ping-schedule", "*/15 * * * *");
  await m.click("[data-testid=job-edit-form] button[type=submit]");
  await m.waitForSelector("[data-testid=job-ping] >> text=every 15 minutes");
}, m);

const v = await j.page("viewer");
await j.step("a viewer is offered no change on the database's tabs", async () => {
  await signIn(v, base, viewerEmail, password);
  await v.goto(`${org}/apps/main-db/database`);
  await v.waitForSelector("[data-testid=db-connection]");
  // The role is read once the page opens; wait for it before looking.
  await v.waitForFunction(() => !document.querySelector("[data-testid=db-reveal]"));
  expect(!(await v.$("[data-testid=db-reveal]")), "a viewer is offered the password");
  await j.check(v, "app-database-viewer");
  await v.goto(`${org}/apps/main-db/jobs`);
  await v.waitForSelector("[data-testid=job-ping]");
  await v.click("[data-testid=job-open-ping]");
  await v.waitForSelector("[data-testid=job-detail]");
  for (const c of ["job-new", "job-run-now", "job-edit", "job-delete"])
    expect(!(await v.$(`[data-testid=${c}]`)), `a viewer is offered ${c}`);
  await j.check(v, "app-jobs-viewer");
  await v.goto(`${org}/apps/main-db/backups`);
  await v.waitForSelector("[data-testid=backup-main-db-daily]");
  await v.click("[data-testid=backup-open-main-db-daily]");
  await v.waitForSelector("[data-testid=backup-files] tbody tr");
  for (const c of ["backup-new", "destination-new", "backup-run-now", "backup-edit", "backup-delete"])
    expect(!(await v.$(`[data-testid=${c}]`)), `a viewer is offered ${c}`);
  expect(!(await v.$("[data-testid=backup-files] button[data-testid^=restore-]")), "a viewer is offered Restore");
  await j.check(v, "app-backups-viewer");
}, v);

await j.step("what a viewer forces shows the daemon's refusal", async () => {
  for (const [tool, args] of [
    ["database_get", { name: "main-db", reveal: true }],
    ["job_run", { name: "ping" }],
    ["backup_run", { name: "main-db-daily" }],
    ["backup_restore", { backup: "main-db-daily", target: "main-db", confirm: true }],
  ]) {
    const r = await forced(v, tool, args);
    expect(r.status === 403 && r.body?.error === "forbidden", `a forced ${tool} answered ${JSON.stringify(r)}`);
  }
  const direct = await forced(v, "database_get", { name: "main-db", reveal: true });
  await v.route("**/api/v1/tools/whoami", async (route) => {
    const r = await route.fetch();
    const body = await r.json();
    for (const mm of body.result.memberships) mm.role = "member";
    await route.fulfill({ response: r, json: body });
  });
  await v.goto(`${org}/apps/main-db/database`);
  await v.click("[data-testid=db-reveal]");
  await v.waitForSelector("[data-testid=database-tab] [data-testid=error]");
  const said = await text(v, "[data-testid=database-tab] [data-testid=error]");
  expect(said === direct.body.message, `the page showed ${JSON.stringify(said)}, the daemon said ${JSON.stringify(direct.body.message)}`);
  await v.goto(`${org}/apps/main-db/jobs`);
  await v.click("[data-testid=job-open-ping]");
  await v.click("[data-testid=job-run-now]");
  await v.waitForSelector("[data-testid=jobs-tab] [data-testid=error]");
  const ran = await forced(v, "job_run", { name: "ping" });
  const shown = await text(v, "[data-testid=jobs-tab] [data-testid=error]");
  expect(shown === ran.body.message, `the page showed ${JSON.stringify(shown)}, the daemon said ${JSON.stringify(ran.body.message)}`);
  await v.unroute("**/api/v1/tools/whoami");
}, v);
await v.context().close();

await j.step("a job deleted with a double click goes with one call", async () => {
  await tab(m, "jobs");
  if (!(await m.$("[data-testid=job-detail]"))) await m.click("[data-testid=job-open-ping]");
  await m.waitForSelector("[data-testid=job-detail]");
  // Both clicks are confirmed: one call goes, so no "not found" shows.
  m.on("dialog", (d) => d.accept());
  await m.dblclick("[data-testid=job-delete]");
  await m.waitForSelector("[data-testid=jobs] >> text=No jobs run against this app.");
  expect(!(await m.$("[data-testid=jobs-tab] [data-testid=error]")), `a second delete went: ${await text(m, "[data-testid=jobs-tab] [data-testid=error]")}`);
  const left = await forced(m, "job_list", {});
  expect(left.status === 200 && left.body.result.jobs.length === 0, `jobs left: ${JSON.stringify(left.body)}`);
}, m);

await j.finish();
