import { StateGlyph, Table } from "../ui";

// The edge's state: off, or its listeners and each routed domain with its
// certificate and upstreams (for one stack when `stack` is given).
export function IngressState({ status, org, stack }: { status: any; org: string; stack?: string }) {
  if (!status) return <p class="loading">Loading…</p>;
  if (status.enabled === false) return <p class="muted" data-testid="ingress-off">{String(status.message ?? "no ingress")}</p>;
  const mine = (r: any) => String(r.org ?? "default") === org && (!stack || r.stack === stack);
  const routes: any[] = (Array.isArray(status.routes) ? status.routes : []).filter(mine);
  const problems: any[] = [
    ...(Array.isArray(status.conflicts) ? status.conflicts : []),
    ...(Array.isArray(status.refused) ? status.refused : []).map((r: any) => ({ ...r, org: r.org ?? org })),
  ].filter((r) => !stack || r.stack === stack || r.stack === `${org}/${stack}`);
  return (
    <div data-testid="ingress">
      <p class="muted small">
        {status.http ? `HTTP on ${String(status.http)}` : "no HTTP listener"} · {status.https ? `HTTPS on ${String(status.https)}` : "no HTTPS listener"}
        {status.ca ? ` · CA ${String(status.ca)}` : ""}
        {status.caddy === null ? " · Caddy not running" : ""}
      </p>
      {status.error && <p class="error">{String(status.error)}</p>}
      <Table
        label="Routed domains"
        rows={routes}
        rowKey={(r) => `${r.stack}/${r.service}/${r.domain?.host}${r.domain?.path ?? ""}`}
        testid="ingress-routes"
        empty="No routed domains."
        columns={[
          {
            label: "Domain",
            head: true,
            cell: (r) => `${String(r.domain?.host ?? "")}${r.domain?.path && r.domain.path !== "/" ? String(r.domain.path) : ""}`,
          },
          { label: "Service", cell: (r) => (stack ? String(r.service) : `${String(r.stack)} / ${String(r.service)}`) },
          { label: "Certificate", cell: (r) => <StateGlyph state={String(r.domain?.cert ?? "none")} /> },
          { label: "Routing", cell: (r) => String(r.domain?.state ?? "—") },
          { label: "Upstreams", wide: true, cell: (r) => (Array.isArray(r.domain?.upstreams) ? r.domain.upstreams.map(String).join(", ") || "none" : "—") },
          { label: "Note", wide: true, cell: (r) => String(r.domain?.message ?? "") },
        ]}
      />
      {problems.length > 0 && (
        <ul class="rows" aria-label="Refused domains">
          {problems.map((c, i) => (
            <li key={i} class="note">
              {`${String(c.host ?? "")}${c.path && c.path !== "/" ? String(c.path) : ""}: ${String(c.reason ?? "")}`}
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
