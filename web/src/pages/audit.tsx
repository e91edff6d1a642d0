// The org's audit log and the check of its chain. Rows carry what other
// people typed (names, arguments): shown as text only.
import { useEffect, useState } from "preact/hooks";
import type { Obj } from "../api";
import * as audit from "../data/audit";
import { readOnlyTools } from "../data/tools";
import { mayReadAudit } from "../nav";
import { navigate, useLocation } from "../router";
import { ActionButton, ActionForm, ErrorBox, Field, Section, Select, Table, errorText, when } from "../ui";
import { useSession } from "../session";

// A datetime-local value as unix milliseconds, or undefined when empty.
function ms(v: string): number | undefined {
  if (!v) return undefined;
  const t = new Date(v).getTime();
  return Number.isFinite(t) ? t : undefined;
}

const FILTERS = ["actor", "action", "outcome", "since", "until"] as const;

// The filters as the address keeps them.
function fromAddress(q: URLSearchParams) {
  const v = (k: string) => q.get(k) ?? "";
  return { actor: v("actor"), action: v("action"), outcome: v("outcome") || "any", since: v("since"), until: v("until"), reads: q.get("reads") === "1" };
}

function toQuery(f: ReturnType<typeof fromAddress>): audit.AuditQuery {
  const q: audit.AuditQuery = {};
  if (f.actor.trim()) q.actor = f.actor.trim();
  if (f.action.trim()) q.action = f.action.trim();
  if (f.outcome !== "any") q.outcome = f.outcome;
  if (ms(f.since) !== undefined) q.since = ms(f.since);
  if (ms(f.until) !== undefined) q.until = ms(f.until);
  return q;
}

export function Audit({ org }: { org: string }) {
  const me = useSession().me;
  if (me && !mayReadAudit(me, org))
    return (
      <div class="page">
        <h1>Audit log</h1>
        <p data-testid="audit-refused">Only the org's owners and admins can read its audit log.</p>
        <p>
          <a href={`/orgs/${encodeURIComponent(org)}/history`} data-testid="history-link">
            The history: controller and incus events as a timeline
          </a>
        </p>
      </div>
    );
  return <AuditLog org={org} />;
}

function AuditLog({ org }: { org: string }) {
  // On org paths a platform admin acts as the org's admin; the chain's
  // check is a platform tool, asked on the platform path.
  const platformAdmin = useSession().me?.platform_admin === true;
  const loc = useLocation();
  const shown = fromAddress(loc.query);
  const key = loc.query.toString();
  const [form, setForm] = useState(shown);
  const [entries, setEntries] = useState<Obj[] | null>(null);
  const [next, setNext] = useState<number | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [open, setOpen] = useState<Obj | null>(null);
  const load = async (before: number | null) => {
    const readOnly = shown.reads ? new Set<string>() : await readOnlyTools();
    return audit.entries(org, toQuery(shown), before, shown.reads, readOnly);
  };
  useEffect(() => {
    let gone = false;
    setForm(shown);
    load(null)
      .then((r) => {
        if (gone) return;
        setEntries(r.entries);
        setNext(r.next);
        setError(null);
      })
      .catch((e) => !gone && (setError(errorText(e)), setEntries(null)));
    return () => {
      gone = true;
    };
  }, [org, key]);
  const more = async () => {
    const r = await load(next);
    setEntries([...(entries ?? []), ...r.entries]);
    setNext(r.next);
  };
  const apply = (f: typeof form) => {
    const q = new URLSearchParams();
    for (const k of FILTERS) {
      const v = String(f[k]).trim();
      if (v && !(k === "outcome" && v === "any")) q.set(k, v);
    }
    if (f.reads) q.set("reads", "1");
    const text = q.toString();
    navigate(`/orgs/${encodeURIComponent(org)}/audit${text ? `?${text}` : ""}`, true);
  };
  const set = (k: keyof typeof form) => (v: string) => setForm({ ...form, [k]: v });
  return (
    <div class="page">
      <h1>Audit log</h1>
      <p>
        <a href={`/orgs/${encodeURIComponent(org)}/history`} data-testid="history-link">
          The history: controller and incus events as a timeline
        </a>
      </p>
      <Section title="Filters">
        <ActionForm label="Apply" class="form inline" testid="audit-filters" run={async () => apply(form)}>
          <Field label="Who (glob)" name="audit-actor" value={form.actor} onInput={set("actor")} />
          <Field label="Tool or action (glob)" name="audit-action" value={form.action} onInput={set("action")} placeholder="workspace_*" />
          <Select label="Outcome" name="audit-outcome" value={form.outcome} options={["any", "ok", "error", "forbidden"]} onChange={set("outcome")} />
          <Field label="From" name="audit-since" type="datetime-local" value={form.since} onInput={set("since")} />
          <Field label="Until" name="audit-until" type="datetime-local" value={form.until} onInput={set("until")} />
        </ActionForm>
        <label class="check">
          <input
            type="checkbox"
            data-testid="audit-reads"
            checked={shown.reads}
            onChange={(e) => apply({ ...form, reads: (e.currentTarget as HTMLInputElement).checked })}
          />
          Include reads
        </label>
        <p class="muted small">
          {shown.reads ? "Every call is listed, reads too." : "Changes only: calls of tools that only read are left out."}
        </p>
      </Section>
      {platformAdmin && <Verify />}
      <ErrorBox error={error} />
      {entries && (
        <Table
          label="Audit entries"
          testid="audit-rows"
          rows={entries}
          rowKey={(e) => String(e.id)}
          rowTestid={(e) => `audit-${e.id}`}
          empty="No entry matches."
          columns={[
            { label: "When", cell: (e) => when(e.time / 1000) },
            { label: "Who", head: true, cell: (e) => String(e.actor ?? "") },
            { label: "Action", cell: (e) => String(e.action ?? "") },
            { label: "Target", wide: true, cell: (e) => String(e.target ?? "—") },
            { label: "Outcome", cell: (e) => String(e.outcome ?? "") },
            {
              label: "Record",
              cell: (e) => (
                <button type="button" class="ghost" aria-label={`Open entry ${e.id} in full`} onClick={() => setOpen(e)} data-testid={`open-${e.id}`}>
                  Open
                </button>
              ),
            },
          ]}
        />
      )}
      {next !== null && <ActionButton label="Older entries" testid="audit-more" run={more} />}
      {open && (
        <Section
          title="Entry in full"
          actions={
            <button type="button" class="ghost" onClick={() => setOpen(null)}>
              Close
            </button>
          }
        >
          <pre class="log" data-testid="audit-record">
            {JSON.stringify(open, null, 2)}
          </pre>
        </Section>
      )}
    </div>
  );
}

// Walks the hash chain (platform admins); a broken chain names its row.
function Verify() {
  const [r, setR] = useState<Obj | null>(null);
  const [error, setError] = useState<string | null>(null);
  const part = (name: string, v: Obj | undefined) => {
    if (!v) return null;
    return (
      <li>
        {name}: {v.ok ? "intact" : "broken"}, {String(v.rows ?? 0)} rows
        {Array.isArray(v.broken) && ` — the first row that does not check out: ${v.broken[0]} (${v.broken[1]})`}
        {Array.isArray(v.head) && `; head ${v.head[0]} ${String(v.head[1]).slice(0, 16)}…`}
      </li>
    );
  };
  return (
    <Section title="The chain">
      <ActionButton label="Verify the chain" testid="audit-verify" busyLabel="Verifying…" onError={setError} run={async () => setR(await audit.verify())} />
      <ErrorBox error={error} />
      {r && (
        <div role="status" data-testid="verify-result">
          <p>{r.ok ? "The chain is intact." : "The chain is broken."}</p>
          <ul>
            {part("Audit log", r.audit)}
            {part("History", r.history)}
          </ul>
        </div>
      )}
    </Section>
  );
}
