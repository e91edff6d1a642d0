// The first admin of a fresh kyv serve, set up through its setup token in
// a browser context of its own: every bench context after it reuses the
// cookie from `state`.
export const BENCH_EMAIL = "bench@example.com";
export const BENCH_PASSWORD = "a long enough password 1";

// Returns the signed-in context, a page on it and its storage state.
export async function firstAdmin(browser, base, token) {
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.goto(base + "/login");
  await page.evaluate(
    async ([t, email, password]) => {
      const r = await fetch("/api/v1/auth/setup", {
        method: "POST",
        headers: { "Content-Type": "application/json", "X-Kyv-Csrf": "1" },
        body: JSON.stringify({ setup_token: t, email, password }),
      });
      if (!r.ok) throw new Error(`setup: ${r.status} ${await r.text()}`);
    },
    [token, BENCH_EMAIL, BENCH_PASSWORD],
  );
  return { context, page, state: await context.storageState() };
}
