// The deploy journey with the keyboard alone: from the overview to a new
// stack, its variable filled in, checked, previewed, deployed, a file of its
// replica read (an org admin's), and removed by typing its name, every
// control reached with Tab and worked with Enter or typing.
//
// Usage: node keyboard.mjs BASE_URL NODE_MODULES_DIR SCREENSHOT_DIR EMAIL PASSWORD
// Prints its steps on standard error and one JSON line on standard output.
import { expect, focusedIs, journey, signIn, tabTo, text } from "./journey.mjs";

const [base, modules, shots, email, password] = process.argv.slice(2);
const j = await journey(modules, shots);
const k = await j.page("keyboard");

const compose = `services:
  app:
    image: base
    command: ["sh", "-c", "echo \${GREETING}; sleep infinity"]
`;

async function tab(what, selector) {
  await tabTo(k, what, focusedIs, selector);
}

await j.step("signed in, on the overview", async () => {
  await signIn(k, base, email, password);
  await k.waitForSelector("[data-testid=new-stack]");
}, k);

await j.step("New stack with the keyboard", async () => {
  await tab("New stack", "[data-testid=new-stack]");
  await k.keyboard.press("Enter");
  await k.waitForURL("**/stacks/new");
  await k.waitForSelector("[data-testid=compose-editor] .cm-content");
  await tab("the stack's name", "#f-stack_name");
  await k.keyboard.type("kbd");
  await tab("the editor", ".cm-content");
  await k.keyboard.press("Control+A");
  await k.keyboard.press("Delete");
  await k.keyboard.insertText(compose);
  await tab("the variable's field", "#f-var_GREETING");
  await k.keyboard.type("hello from the keys");
}, k);

await j.step("checked and previewed with the keyboard", async () => {
  await tab("Check", "[data-testid=check]");
  await k.keyboard.press("Enter");
  await k.waitForSelector("[data-testid=problems] >> text=No problems found.");
  await tab("Preview changes", "[data-testid=preview]");
  await k.keyboard.press("Enter");
  await k.waitForSelector("[data-testid=plan-app] [data-change=create]");
}, k);

await j.step("deployed with the keyboard", async () => {
  await k.focus("[data-testid=preview]");
  await tab("Deploy", "[data-testid=deploy]");
  const t0 = Date.now();
  await k.keyboard.press("Enter");
  await k.waitForURL("**/orgs/default/stacks/kbd", { timeout: 240000 });
  await k.waitForSelector("[data-testid=replicas-app] >> text=Running");
  j.timings.deploy_ms = Date.now() - t0;
}, k);

await j.step("a replica's file read by an admin with the keyboard", async () => {
  await tab("the replica", "[data-testid=replicas-app] tbody a");
  const name = await k.evaluate(() => document.activeElement?.textContent ?? "");
  await k.keyboard.press("Enter");
  await k.waitForSelector("[data-testid=file-read-form]");
  await tab("Read", "[data-testid=file-read-form] button[type=submit]");
  await k.keyboard.press("Enter");
  await k.waitForSelector("[data-testid=file-content]");
  expect((await text(k, "[data-testid=file-content]")).trim() === name, "the replica's /etc/hostname is not its name");
  await j.check(k, "instance-admin");
  await tab("the stack", "[data-testid=instance-facts] a");
  await k.keyboard.press("Enter");
  await k.waitForSelector("[data-testid=service-app]");
}, k);

await j.step("removed by typing its name", async () => {
  await tab("Remove", "[data-testid=remove-stack]");
  await k.keyboard.press("Enter");
  await k.waitForSelector("[data-testid=remove-stack-dialog] input");
  expect(await k.evaluate(() => document.activeElement?.matches("[data-testid=remove-stack-dialog] input")), "the dialog's field has no focus");
  await k.keyboard.type("kbd");
  await k.keyboard.press("Enter");
  await k.waitForURL("**/orgs/default/stacks");
  await k.waitForSelector("text=No stacks yet.");
}, k);

await j.finish();
