// The daemon's HTTP surface as the interface uses it: same-origin requests
// with the session cookie, JSON in and out, the CSRF header on every method
// other than GET and HEAD.
async function request(method, path, body) {
  const headers = { Accept: "application/json" };
  if (body !== undefined) headers["Content-Type"] = "application/json";
  if (method !== "GET" && method !== "HEAD") headers["X-Kyv-Csrf"] = "1";
  const res = await fetch(path, {
    method,
    headers,
    credentials: "same-origin",
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  let parsed = null;
  try {
    parsed = await res.json();
  } catch (e) {
    parsed = null;
  }
  return { ok: res.ok, status: res.status, body: parsed };
}

export const api = {
  health: () => request("GET", "/healthz"),
  async tool(name, args, org) {
    const path = org ? `/orgs/${encodeURIComponent(org)}/api/v1/tools/${name}` : `/api/v1/tools/${name}`;
    const r = await request("POST", path, args || {});
    if (!r.ok) throw new Error(r.body && r.body.message ? r.body.message : `HTTP ${r.status}`);
    return r.body.result;
  },
};
