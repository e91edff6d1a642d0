// Signs in through a provider in Chromium: opens a start URL of the
// accounts API, fills the provider's login form and confirms its consent
// page, and follows the redirects back. Usage:
// node browser_sign_in.mjs BASE_URL START_PATH; prints {url, session}.
import { chromium } from 'playwright-core';

const [base, start] = process.argv.slice(2);
const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox'] });
const out = {};
try {
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.goto(base + start);
  for (let i = 0; i < 6 && new URL(page.url()).origin !== new URL(base).origin; i++) {
    if (await page.locator('input[name=login]').count()) {
      await page.fill('input[name=login]', 'ada');
      await page.fill('input[name=password]', 'any');
    }
    await Promise.all([page.waitForNavigation(), page.locator('button[type=submit]').first().click()]);
  }
  out.url = page.url();
  out.session = (await context.cookies()).some((c) => c.name === 'kyv_session');
} catch (e) {
  out.error = String((e && e.stack) || e);
} finally {
  await browser.close();
}
process.stdout.write(JSON.stringify(out));
