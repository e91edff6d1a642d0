// A stack's domains per service: those its compose file gives (changed in
// the file) and the stack's own managed ones, edited here, with the edge's
// certificate and routing state beside them.
import { useState } from "preact/hooks";
import * as ingressData from "../data/ingress";
import * as stacks from "../data/stacks";
import { usePoll } from "../live";
import { toast } from "../toast";
import { Empty, ErrorBox, Section, errorText } from "../ui";
import { IngressState } from "./ingress_state";

type Domain = { host: string; path?: string; port?: number; https?: boolean; redirect?: string; strip_prefix?: boolean; www_redirect?: boolean };

type Row = { host: string; path: string; port: string; https: boolean; extra: Record<string, unknown> };

const toRow = (d: Domain): Row => {
  const { host, path, port, https, ...extra } = d;
  return { host: host ?? "", path: path ?? "", port: port === undefined || port === null ? "" : String(port), https: https !== false, extra };
};

function toDomain(r: Row): Record<string, unknown> {
  const d: Record<string, unknown> = { ...r.extra, host: r.host.trim() };
  if (r.path.trim()) d.path = r.path.trim();
  if (r.port.trim()) d.port = Number(r.port.trim());
  d.https = r.https;
  return d;
}

function describe(d: Domain): string {
  return `${d.host}${d.path && d.path !== "/" ? d.path : ""}${d.port ? ` → port ${d.port}` : ""}${d.redirect ? ` → ${d.redirect}` : ""}`;
}

function ServiceDomains({ org, name, service, file, managed, canChange, saved }: { org: string; name: string; service: string; file: Domain[]; managed: Domain[]; canChange: boolean; saved: () => void }) {
  const [rows, setRows] = useState<Row[]>(() => managed.map(toRow));
  const [deploy, setDeploy] = useState(true);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const set = (i: number, patch: Partial<Row>) => setRows(rows.map((r, k) => (k === i ? { ...r, ...patch } : r)));
  const id = (i: number, f: string) => `dom-${service}-${i}-${f}`;
  return (
    <section class="card" aria-labelledby={`dom-${service}`} data-testid={`domains-${service}`}>
      <h3 id={`dom-${service}`}>{service}</h3>
      <p class="muted small">From the compose file:</p>
      {file.length === 0 ? <Empty>None.</Empty> : <ul class="rows">{file.map((d, i) => <li key={i}>{describe(d)}</li>)}</ul>}
      <p class="muted small">Managed here:</p>
      {!canChange && (managed.length === 0 ? <Empty>None.</Empty> : <ul class="rows">{managed.map((d, i) => <li key={i}>{describe(d)}</li>)}</ul>)}
      {canChange && (
        <form
          class="form"
          onSubmit={async (e) => {
            e.preventDefault();
            setBusy(true);
            setError(null);
            try {
              await stacks.domainsSet(org, name, service, rows.map(toDomain), deploy);
              toast(`Domains of ${service} saved${deploy ? " and deployed" : ""}`);
              saved();
            } catch (err) {
              setError(errorText(err));
            } finally {
              setBusy(false);
            }
          }}
        >
          {rows.length === 0 && <Empty>No managed domains.</Empty>}
          {rows.map((r, i) => (
            <div class="form inline compact" key={i} role="group" aria-label={`Domain ${i + 1} of ${service}`}>
              <div class="field">
                <label for={id(i, "host")}>Host</label>
                <input id={id(i, "host")} value={r.host} placeholder="shop.example.com or auto" onInput={(e) => set(i, { host: (e.currentTarget as HTMLInputElement).value })} />
              </div>
              <div class="field narrow-field">
                <label for={id(i, "path")}>Path</label>
                <input id={id(i, "path")} value={r.path} placeholder="/" onInput={(e) => set(i, { path: (e.currentTarget as HTMLInputElement).value })} />
              </div>
              <div class="field narrow-field">
                <label for={id(i, "port")}>Port</label>
                <input id={id(i, "port")} type="number" min={1} max={65535} value={r.port} onInput={(e) => set(i, { port: (e.currentTarget as HTMLInputElement).value })} />
              </div>
              <label class="check">
                <input type="checkbox" checked={r.https} onChange={(e) => set(i, { https: (e.currentTarget as HTMLInputElement).checked })} /> HTTPS
              </label>
              <button type="button" class="ghost" onClick={() => setRows(rows.filter((_, k) => k !== i))}>
                {`Remove domain ${i + 1}`}
              </button>
            </div>
          ))}
          <div class="actions">
            <button type="button" onClick={() => setRows([...rows, { host: "", path: "", port: "", https: true, extra: {} }])}>
              Add a domain
            </button>
            <label class="check">
              <input type="checkbox" checked={deploy} onChange={(e) => setDeploy((e.currentTarget as HTMLInputElement).checked)} /> Redeploy now
            </label>
            <button type="submit" disabled={busy} aria-busy={busy}>
              {busy ? "Saving…" : `Save the domains of ${service}`}
            </button>
          </div>
          <ErrorBox error={error} />
        </form>
      )}
    </section>
  );
}

export function StackDomains({ org, name, canChange }: { org: string; name: string; canChange: boolean }) {
  const [view, setView] = useState<Record<string, { file: Domain[]; managed: Domain[] }> | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [ingress, setIngress] = useState<any>(null);
  const [n, setN] = useState(0);
  usePoll(
    () =>
      stacks
        .domainsGet(org, name)
        .then((r) => (setView(r?.services ?? {}), setError(null)))
        .catch((e) => setError(errorText(e))),
    0,
    [org, name, n],
  );
  usePoll(
    () =>
      ingressData
        .status(org)
        .then(setIngress)
        .catch((e: unknown) => setIngress({ enabled: false, message: errorText(e) })),
    15000,
    [org],
  );
  return (
    <div data-testid="stack-domains">
      <ErrorBox error={error} />
      {view &&
        Object.entries(view).map(([svc, v]) => (
          <ServiceDomains
            key={`${svc}-${n}`}
            org={org}
            name={name}
            service={svc}
            file={v.file ?? []}
            managed={v.managed ?? []}
            canChange={canChange}
            saved={() => setN(n + 1)}
          />
        ))}
      <Section title="Certificates and routing">
        <IngressState status={ingress} org={org} stack={name} />
      </Section>
    </div>
  );
}
