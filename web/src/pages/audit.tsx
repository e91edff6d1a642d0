// The org's audit log and the check of its chain. Rows carry what other
// people typed (names, arguments): shown as text only.
import { useEffect, useState } from "preact/hooks";
import { api, type Obj } from "../api";
import { ActionButton, ActionForm, ErrorBox, Field, Section, Select, Table, when } from "../ui";
import { errorText } from "../ui";
import { useSession } from "../session";

// A datetime-local value as unix milliseconds, or undefined when empty.
function ms(v: string): number | undefined {
  if (!v) return undefined;
  const t = new Date(v).getTime();
  return Number.isFinite(t) ? t : undefined;
}

export function Audit({ org }: { org: string }) {
  // On org paths a platform admin acts as the org's admin; the chain's
  // check is a platform tool, asked on the platform path.
  const platformAdmin = useSession().me?.platform_admin === true;
  const [actor, setActor] = useState("");
  const [action, setAction] = useState("");
  const [outcome, setOutcome] = useState("any");
  const [since, setSince] = useState("");
  const [until, setUntil] = useState("");
  const [query, setQuery] = useState<Obj>({});
  const [entries, setEntries] = useState<Obj[] | null>(null);
  const [next, setNext] = useState<number | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [open, setOpen] = useState<Obj | null>(null);
  useEffect(() => {
    let gone = false;
    api
      .tool("audit_list", { org, limit: 100, ...query }, org)
      .then((r) => {
        if (gone) return;
        setEntries(Array.isArray(r?.entries) ? r.entries : []);
        setNext(typeof r?.next_before === "number" ? r.next_before : null);
        setError(null);
      })
      .catch((e) => !gone && (setError(errorText(e)), setEntries(null)));
    return () => {
      gone = true;
    };
  }, [org, query]);
  const more = async () => {
    const r = await api.tool("audit_list", { org, limit: 100, ...query, before: next }, org);
    setEntries([...(entries ?? []), ...(Array.isArray(r?.entries) ? r.entries : [])]);
    setNext(typeof r?.next_before === "number" ? r.next_before : null);
  };
  return (
    <div class="page">
      <h1>Audit log</h1>
      <p>
        <a href={`/orgs/${encodeURIComponent(org)}/history`} data-testid="history-link">
          The history: controller and incus events as a timeline
        </a>
      </p>
      <Section title="Filters">
        <ActionForm
          label="Apply"
          class="form inline"
          testid="audit-filters"
          run={async () => {
            const q: Obj = {};
            if (actor.trim()) q.actor = actor.trim();
            if (action.trim()) q.action = action.trim();
            if (outcome !== "any") q.outcome = outcome;
            if (ms(since) !== undefined) q.since = ms(since);
            if (ms(until) !== undefined) q.until = ms(until);
            setQuery(q);
          }}
        >
          <Field label="Who (glob)" name="audit-actor" value={actor} onInput={setActor} />
          <Field label="Tool or action (glob)" name="audit-action" value={action} onInput={setAction} placeholder="workspace_*" />
          <Select label="Outcome" name="audit-outcome" value={outcome} options={["any", "ok", "error", "forbidden"]} onChange={setOutcome} />
          <Field label="From" name="audit-since" type="datetime-local" value={since} onInput={setSince} />
          <Field label="Until" name="audit-until" type="datetime-local" value={until} onInput={setUntil} />
        </ActionForm>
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
                <button type="button" class="ghost" aria-label={`Entry ${e.id} in full`} onClick={() => setOpen(e)} data-testid={`open-${e.id}`}>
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
      <ActionButton label="Verify the chain" testid="audit-verify" busyLabel="Verifying…" onError={setError} run={async () => setR(await api.tool("audit_verify", {}))} />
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
