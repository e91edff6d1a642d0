// The image-app journey with the keyboard alone: a project made on the
// projects page, New app in its environment, the image app's form filled
// and sent, its deployment followed to its end on the app page, a redeploy,
// and the app deleted by typing its name, every control reached with Tab
// and worked with Enter, Space or typing.
//
// Usage: node apps_keyboard.mjs BASE_URL NODE_MODULES_DIR SCREENSHOT_DIR EMAIL PASSWORD
// Prints its steps on standard error and one JSON line on standard output.
import { expect, focusedIs, journey, signIn, tabTo } from "./journey.mjs";

const [base, modules, shots, email, password] = process.argv.slice(2);
const j = await journey(modules, shots);
const k = await j.page("keyboard");

async function tab(what, selector, limit = 120) {
  await tabTo(k, what, focusedIs, selector, limit);
}

await j.step("signed in, on the projects page", async () => {
  await signIn(k, base, email, password);
  await tab("Projects in the navigation", "nav a[href$='/projects']");
  await k.keyboard.press("Enter");
  await k.waitForURL("**/orgs/default/projects");
  await k.waitForSelector("[data-testid=projects] >> text=No projects yet.");
}, k);

await j.step("a project made with the keyboard", async () => {
  await tab("the project's name", "#f-project-name");
  await k.keyboard.type("keys");
  await tab("Create project", "[data-testid=new-project] button[type=submit]");
  await k.keyboard.press("Enter");
  await k.waitForSelector("[data-testid=env-keys-production]");
}, k);

await j.step("New app in its environment with the keyboard", async () => {
  await k.focus("body");
  await tab("New app", "[data-testid=new-app-keys-production]");
  await k.keyboard.press("Enter");
  await k.waitForURL("**/apps/new?project=keys&environment=production");
  await k.waitForSelector("[data-testid=new-image-app]");
  await tab("the app's name", "#f-app-name");
  await k.keyboard.type("kapp");
  await tab("the image", "#f-app-image");
  await k.keyboard.type("base");
  await tab("the command", "#f-app-command");
  await k.keyboard.type("sleep infinity");
  await tab("Deploy it right away", "[data-testid=deploy-now]");
  expect(await k.isChecked("[data-testid=deploy-now]"), "deploying right away is not the default");
  await tab("Create app", "[data-testid=new-image-app] button[type=submit]");
  await k.keyboard.press("Enter");
  await k.waitForSelector("[data-testid=app-made]");
}, k);

await j.step("the deployment followed on the app page", async () => {
  await tab("Open the app", "[data-testid=open-app]");
  await k.keyboard.press("Enter");
  await k.waitForURL("**/orgs/default/apps/kapp");
  await k.waitForSelector("[data-testid=deployment-state-1][data-state=done]", { timeout: 240000 });
  await k.waitForSelector("[data-testid=log-state][data-state=done]");
}, k);

await j.step("redeployed with the keyboard", async () => {
  // The button comes back once the page that made the app has seen its
  // deployment end, which may be a poll after the list shows it done.
  await k.waitForSelector("[data-testid=deploy]:not([disabled])");
  await k.focus("body");
  await tab("Deploy", "[data-testid=deploy]");
  await k.keyboard.press("Enter");
  await k.waitForSelector("[data-testid=deployment-state-2][data-state=done]", { timeout: 240000 });
  await tab("the log of the first deployment", "[data-testid=open-log-1]");
  await k.keyboard.press("Enter");
  await k.waitForSelector("h2 >> text=Log of deployment #1");
}, k);

await j.step("deleted by typing its name", async () => {
  await k.focus("body");
  await tab("the settings tab", "[data-testid=tab-settings]");
  await k.keyboard.press("Enter");
  await k.waitForSelector("[data-testid=delete-app]");
  await tab("Delete app", "[data-testid=delete-app]", 200);
  await k.keyboard.press("Enter");
  await k.waitForSelector("[data-testid=delete-app-dialog] input");
  expect(await k.evaluate(() => document.activeElement?.matches("[data-testid=delete-app-dialog] input")), "the dialog's field has no focus");
  await k.keyboard.type("kapp");
  await k.keyboard.press("Enter");
  await k.waitForURL("**/orgs/default/projects");
  await k.waitForSelector("[data-testid=env-keys-production] >> text=No apps yet.");
}, k);

await j.finish();
