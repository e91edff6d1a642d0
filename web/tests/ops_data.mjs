// The backups and volumes pages in chromium against kyv serve on the
// simulator: a destination on the test S3 store tested and saved, its
// secret key named as the org secret that holds it and never in the page
// after, the address, storage or console; a saved destination's test sent
// once however often it is clicked; a volume's snapshot taken, listed and
// restored behind the confirmation that names the volume and the snapshot
// (sent once), the restore seen on the backups page, the schedule set and
// the staged volume discarded. A viewer is offered no change, and a change
// forced through shows the daemon's refusal. Every page is checked with
// axe at phone and desktop widths.
//
// Usage: node ops_data.mjs BASE_URL NODE_MODULES_DIR SCREENSHOT_DIR EMAIL VIEWER_EMAIL PASSWORD VOLUME S3_ENDPOINT S3_BUCKET S3_ACCESS_KEY S3_SECRET_KEY
// Prints its steps on standard error and one JSON line on standard output.
import { expect, forced, journey, signIn, text } from "./journey.mjs";

const [base, modules, shots, email, viewerEmail, password, volume, s3, bucket, accessKey, secretKey] = process.argv.slice(2);
const j = await journey(modules, shots);
const m = await j.page("admin");
const org = `${base}/orgs/default`;
const consoleText = [];
m.on("console", (msg) => consoleText.push(msg.text()));
// Tool calls the page sent, by tool.
const sent = {};
m.on("request", (r) => {
  const at = r.url().indexOf("/api/v1/tools/");
  if (at < 0 || r.method() !== "POST") return;
  const tool = r.url().slice(at + "/api/v1/tools/".length);
  sent[tool] = (sent[tool] ?? 0) + 1;
});

// Where a secret value must never be: the address, storage, the console.
async function nowhere(page, value, what) {
  expect(!page.url().includes(value), `${what} is in the address`);
  const stored = await page.evaluate(() => JSON.stringify({ ...localStorage }) + JSON.stringify({ ...sessionStorage }));
  expect(!stored.includes(value), `${what} is in the browser's storage`);
  expect(!consoleText.some((t) => t.includes(value)), `${what} is in the console`);
}

async function pageHolds(page, value) {
  return (await page.evaluate(() => document.documentElement.outerHTML)).includes(value);
}

await j.step("the backups page opens with no destination", async () => {
  await signIn(m, base, email, password);
  await m.click("nav[aria-label=Main] >> text=Backups");
  await m.waitForURL("**/orgs/default/backups");
  await m.waitForSelector("[data-testid=destinations] >> text=No destinations yet.");
  await m.waitForSelector("[data-testid=restores-in-progress]");
  await j.check(m, "backups-empty");
}, m);

await j.step("a destination on the test store is tested and saved, and the page names its key's secret", async () => {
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
  expect(said.includes("backup.store.secret-key"), `the result does not name the secret: ${said}`);
  expect(sent.backup_destination_test === 1, `the save sent ${sent.backup_destination_test ?? 0} tests`);
  expect((await m.inputValue("#f-dest-secret")) === "", "the secret key stays in the form");
  expect(!(await pageHolds(m, secretKey)), "the secret key is in the page");
  await nowhere(m, secretKey, "the secret key");
  await m.waitForSelector("[data-testid=destination-store] >> text=backup.store.secret-key");
  await j.check(m, "backups-destination");
}, m);

await j.step("a saved destination's test is sent once however often it is clicked", async () => {
  const before = sent.backup_destination_test ?? 0;
  // Two clicks in one task, before the page draws the button busy: what a
  // double click on a slow machine does.
  await m.$eval("[data-testid=destination-test-store]", (b) => {
    b.click();
    b.click();
  });
  await m.waitForSelector("[data-testid=destination-test-result-store]");
  const said = await text(m, "[data-testid=destination-test-result-store]");
  expect(said.includes("worked"), `the test said ${said}`);
  expect(sent.backup_destination_test === before + 1, `a double click sent ${sent.backup_destination_test - before} tests`);
}, m);

await j.step("the key is gone once the page is left", async () => {
  await m.click("nav[aria-label=Main] >> text=Volumes");
  await m.waitForSelector(`[data-testid=volume-${volume}]`);
  expect(!(await pageHolds(m, secretKey)), "the secret key is still in the page");
  await nowhere(m, secretKey, "the secret key");
  await j.check(m, "volumes");
  await m.click("nav[aria-label=Main] >> text=Backups");
  await m.waitForSelector("[data-testid=destination-store]");
  expect(!(await m.$("#f-dest-secret")), "the destination form is still open");
  expect(!(await pageHolds(m, secretKey)), "the secret key came back");
}, m);

await j.step("the volume shows its size and what uses it", async () => {
  await m.goto(`${org}/volumes`);
  await m.click(`[data-testid=volume-open-${volume}]`);
  await m.waitForURL(`**/orgs/default/volumes/${volume}`);
  await m.waitForSelector("[data-testid=volume-facts]");
  expect((await text(m, "[data-testid=volume-size]")) === "1GiB", `the size reads ${await text(m, "[data-testid=volume-size]")}`);
  expect((await text(m, "[data-testid=volume-used-by]")) === "no instance", `used by ${await text(m, "[data-testid=volume-used-by]")}`);
  await m.waitForSelector("[data-testid=snapshots] >> text=No snapshots.");
  await j.check(m, "volume");
}, m);

await j.step("a snapshot is taken, listed and its run's log read", async () => {
  await m.fill("#f-snapshot-name", "first");
  await m.click("[data-testid=snapshot-form] button[type=submit]");
  await m.waitForSelector("[data-testid=snapshot-first]");
  await m.waitForSelector("[data-testid=snapshot-runs] [data-state=succeeded]");
  await m.click("[data-testid=snapshot-run-open-1]");
  await m.waitForSelector("[data-testid=snapshot-run-log][data-finished=true]");
  await j.check(m, "volume-snapshot");
}, m);

let stamp = "";
await j.step("the restore names the volume and the snapshot and is sent once", async () => {
  await m.click("[data-testid=restore-first]");
  const dialog = "[data-testid=restore-first-dialog]";
  await m.waitForSelector(`${dialog} input`);
  const title = await text(m, `${dialog} h2`);
  expect(title.includes(volume) && title.includes("first"), `the confirmation reads ${title}`);
  await j.check(m, "volume-restore");
  const confirm = `${dialog} button[type=submit]`;
  await m.fill(`${dialog} input`, volume.slice(0, -1));
  expect(await m.isDisabled(confirm), "the restore is offered before the volume's name is typed");
  await m.fill(`${dialog} input`, volume);
  const before = sent.volume_restore ?? 0;
  // Two submits in one task, before the dialog draws itself busy (a held
  // Enter on a slow machine), then a double click: one restore.
  await m.$eval(`${dialog} form`, (f) => {
    f.requestSubmit();
    f.requestSubmit();
  });
  await m.dblclick(confirm, { timeout: 2000, force: true }).catch(() => {});
  await m.waitForSelector("[data-testid=staged-restores] tbody tr");
  expect(sent.volume_restore === before + 1, `the confirmation sent ${sent.volume_restore - before} restores`);
  const row = await m.getAttribute("[data-testid=staged-restores] tbody tr", "data-testid");
  stamp = row.replace(/^staged-/, "");
  expect((await text(m, "[data-testid=staged-restores]")).includes("snapshot:first"), "the staged restore does not say where it came from");
  const listed = await forced(m, "volume_restore_list", { name: volume });
  expect(listed.body?.result?.restores?.length === 1, `the daemon lists ${JSON.stringify(listed.body)}`);
  await j.check(m, "volume-staged");
}, m);

await j.step("the backups page shows the restore", async () => {
  await m.click("nav[aria-label=Main] >> text=Backups");
  await m.waitForSelector(`[data-testid=restore-runs] >> text=volume ${volume} from snapshot:first`);
  await m.waitForSelector("[data-testid=restore-runs] [data-state=succeeded]");
  await m.click("[data-testid=restore-run-open-1]");
  await m.waitForSelector("[data-testid=restore-run-log][data-finished=true]");
  await j.check(m, "backups-restores");
}, m);

await j.step("the snapshot schedule is set", async () => {
  await m.goto(`${org}/volumes/${volume}`);
  await m.click("[data-testid=schedule-edit]");
  await m.fill("#f-vol-schedule", "@daily");
  await m.click("[data-testid=schedule-form] button[type=submit]");
  await m.waitForSelector("[data-testid=schedule-result] >> text=the next snapshot is at");
  await m.waitForSelector("[data-testid=volume-facts] >> text=@daily");
  await j.check(m, "volume-schedule");
}, m);

await j.step("the staged restore is discarded by typing its name", async () => {
  const dialog = `[data-testid=discard-${stamp}-dialog]`;
  await m.click(`[data-testid=discard-${stamp}]`);
  await m.waitForSelector(`${dialog} input`);
  const staged = (await text(m, `${dialog} h2`)).match(/restore (\S+)\?/)?.[1] ?? "";
  await m.fill(`${dialog} input`, staged);
  await m.click(`${dialog} button[type=submit]`);
  await m.waitForSelector("[data-testid=staged-restores] >> text=No restore is staged.");
}, m);

const v = await j.page("viewer");
await j.step("a viewer is offered no change", async () => {
  await signIn(v, base, viewerEmail, password);
  await v.goto(`${org}/backups`);
  await v.waitForSelector("[data-testid=destination-store]");
  for (const c of ["destination-new", "destination-test-store", "destination-delete-store"])
    expect((await v.$$(`[data-testid=${c}]`)).length === 0, `the backups page offers a viewer ${c}`);
  await j.check(v, "backups-viewer");
  await v.goto(`${org}/volumes/${volume}`);
  await v.waitForSelector("[data-testid=snapshot-first]");
  for (const c of ["snapshot-form", "schedule-edit", "restore-first", "snapshot-delete-first"])
    expect((await v.$$(`[data-testid=${c}]`)).length === 0, `the volume page offers a viewer ${c}`);
  await j.check(v, "volume-viewer");
}, v);

await j.step("a change a viewer forces shows the daemon's refusal", async () => {
  for (const [tool, args] of [
    ["volume_snapshot_create", { name: volume }],
    ["volume_restore", { name: volume, snapshot: "first" }],
    ["backup_destination_delete", { name: "store" }],
  ]) {
    const r = await forced(v, tool, args);
    expect(r.status === 403 && r.body?.error === "forbidden", `a forced ${tool} answered ${JSON.stringify(r)}`);
  }
  // The role hook told that the viewer is an admin: the controls show,
  // and the daemon refuses them all the same.
  await v.route("**/api/v1/tools/whoami", async (route) => {
    const r = await route.fetch();
    const body = await r.json();
    for (const mm of body.result.memberships) mm.role = "admin";
    await route.fulfill({ response: r, json: body });
  });
  await v.goto(`${org}/volumes/${volume}`);
  await v.waitForSelector("[data-testid=snapshot-form]");
  await v.click("[data-testid=snapshot-form] button[type=submit]");
  await v.waitForSelector("[data-testid=snapshot-form] [data-testid=error]");
  const said = await text(v, "[data-testid=snapshot-form] [data-testid=error]");
  expect(said.length > 0, "the refusal is not shown");
  const snaps = await forced(m, "volume_snapshot_list", { name: volume });
  expect(snaps.body?.result?.snapshots?.length === 1, `the refused snapshot was taken: ${JSON.stringify(snaps.body)}`);
}, v);

await j.finish();
