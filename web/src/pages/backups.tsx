// The org's backups: its destinations (S3-compatible buckets, each
// testable), every database's and volume's backup schedule with its last
// and next run, the runs of all of them with size, duration, outcome and
// log, and the restores, those in progress first. A key typed into the
// destination form goes to the daemon, which keeps it as an org secret;
// the page names that secret and forgets the value.
import { useCallback, useState } from "preact/hooks";
import type { Obj } from "../api";
import * as backups from "../data/backups";
import { DestinationForm, testWords } from "./destination_form";
import { usePoll } from "../live";
import { toast } from "../toast";
import { ActionButton, ErrorBox, Section, StateGlyph, Table, bytes, errorText, when } from "../ui";
import { useRole } from "../use_role";
import { LastRun, RunLog, at, outcomeText, runDuration, useOnce } from "./run_log";

type Item = { backup: Obj; last_run: Obj | null; next_run: string | null };
type OrgRun = Obj & { backup: string };

function DestinationRow({ org, d, reload }: { org: string; d: Obj; reload: () => void }) {
  const n = String(d.name);
  const [said, setSaid] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const test = useOnce(async () => {
    setSaid(null);
    const t: Obj = await backups.testDestination(org, n);
    setSaid(testWords(t));
  });
  const del = useOnce(async () => {
    await backups.removeDestination(org, n);
    toast(`Destination ${n} deleted (its objects stay in the bucket)`);
    reload();
  });
  return (
    <div class="actions" data-testid={`destination-actions-${n}`}>
      <ActionButton label="Test" ariaLabel={`Test ${n}`} busyLabel="Testing…" testid={`destination-test-${n}`} run={test} onError={setError} />
      <ActionButton
        label="Delete"
        ariaLabel={`Delete ${n}`}
        danger
        busyLabel="Deleting…"
        testid={`destination-delete-${n}`}
        confirm={`Delete the destination ${n} and the key secrets kept for it? Objects in the bucket are kept.`}
        run={del}
        onError={setError}
      />
      {said && (
        <span class="note" role="status" data-testid={`destination-test-result-${n}`}>
          {said}
        </span>
      )}
      <ErrorBox error={error} />
    </div>
  );
}

function Destinations({ org, canChange, list, reload }: { org: string; canChange: boolean; list: Obj[] | null; reload: () => void }) {
  const [adding, setAdding] = useState(false);
  return (
    <Section
      title="Destinations"
      actions={
        canChange ? (
          <button type="button" aria-expanded={adding} onClick={() => setAdding(!adding)} data-testid="destination-new">
            {adding ? "Close" : "Add a destination"}
          </button>
        ) : undefined
      }
    >
      {adding && canChange && <DestinationForm org={org} done={reload} />}
      {list && (
        <Table
          label="Backup destinations"
          testid="destinations"
          rows={list}
          rowKey={(d) => String(d.name)}
          rowTestid={(d) => `destination-${d.name}`}
          empty="No destinations yet."
          columns={[
            { label: "Name", head: true, cell: (d) => String(d.name) },
            { label: "Bucket", cell: (d) => `${d.bucket}${d.prefix ? `/${d.prefix}` : ""}` },
            { label: "Endpoint", wide: true, cell: (d) => String(d.endpoint) },
            { label: "Key secrets", wide: true, cell: (d) => `${d.access_key_secret}, ${d.secret_key_secret}` },
            ...(canChange ? [{ label: "Actions", cell: (d: Obj) => <DestinationRow org={org} d={d} reload={reload} /> }] : []),
          ]}
        />
      )}
    </Section>
  );
}

function Schedules({ items, open, setOpen }: { items: Item[]; open: string | null; setOpen: (n: string | null) => void }) {
  return (
    <Section title="Schedules">
      <Table
        label="Backup schedules"
        testid="backups"
        rows={items}
        rowKey={(i) => String(i.backup.name)}
        rowTestid={(i) => `backup-${i.backup.name}`}
        empty="Nothing is backed up yet: a database's backups are scheduled on its app page."
        columns={[
          {
            label: "Backup",
            head: true,
            cell: (i) => (
              <button type="button" class="link" aria-pressed={open === i.backup.name} onClick={() => setOpen(open === i.backup.name ? null : String(i.backup.name))} data-testid={`backup-open-${i.backup.name}`}>
                {String(i.backup.name)}
              </button>
            ),
          },
          { label: "Of", cell: (i) => (i.backup.database ? `database ${i.backup.database}` : i.backup.volume ? `volume ${i.backup.volume}` : "—") },
          {
            label: "Schedule",
            wide: true,
            cell: (i) => (
              <span>
                <code>{String(i.backup.schedule)}</code>
                {i.backup.timezone && i.backup.timezone !== "UTC" ? ` (${i.backup.timezone})` : ""}
                {i.backup.enabled === false ? " (off)" : ""}
              </span>
            ),
          },
          { label: "Destination", wide: true, cell: (i) => String(i.backup.destination) },
          { label: "Last run", cell: (i) => <LastRun run={i.last_run} /> },
          { label: "Next run", wide: true, cell: (i) => at(i.next_run) },
        ]}
      />
    </Section>
  );
}

// Every backup's newest runs, merged newest first: the runs tool answers
// for one backup at a time.
function Runs({ org, items, only }: { org: string; items: Item[]; only: string | null }) {
  const [runs, setRuns] = useState<OrgRun[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [open, setOpen] = useState<{ backup: string; run: number } | null>(null);
  const names = items.map((i) => String(i.backup.name)).filter((n) => !only || n === only);
  const running = runs?.some((r) => r.status === "running") ?? false;
  usePoll(
    async () => {
      try {
        const all = await Promise.all(
          names.map(async (n) => {
            const r: Obj = await backups.runs(org, n, 20);
            return ((r?.runs ?? []) as Obj[]).map((x): OrgRun => ({ ...x, backup: n }));
          }),
        );
        setRuns(all.flat().sort((a: OrgRun, b: OrgRun) => Number(b.started_at ?? 0) - Number(a.started_at ?? 0)));
        setError(null);
      } catch (e) {
        setError(errorText(e));
      }
    },
    running ? 2000 : 15000,
    [org, names.join("\n"), running],
  );
  return (
    <Section title={only ? `Runs of ${only}` : "Runs"}>
      <ErrorBox error={error} />
      {!runs && !error && <p class="loading">Loading…</p>}
      {runs && (
        <Table
          label="Backup runs, newest first"
          testid="backup-runs"
          rows={runs}
          rowKey={(r) => `${r.backup}#${r.id}`}
          rowTestid={(r) => `backup-run-${r.backup}-${r.id}`}
          empty="No backup has run yet."
          columns={[
            {
              label: "Run",
              head: true,
              cell: (r) => {
                const mine = open?.backup === r.backup && open?.run === r.id;
                return (
                  <button type="button" class="link" aria-pressed={mine} onClick={() => setOpen(mine ? null : { backup: r.backup, run: Number(r.id) })} data-testid={`backup-run-open-${r.backup}-${r.id}`}>
                    {`${r.backup} #${r.id}`}
                  </button>
                );
              },
            },
            { label: "Trigger", wide: true, cell: (r) => `${r.trigger}${r.by ? ` by ${r.by}` : ""}` },
            { label: "Started", wide: true, cell: (r) => when(r.started_at) },
            { label: "Outcome", cell: (r) => <StateGlyph state={String(r.status)} /> },
            { label: "Size", num: true, cell: (r) => bytes(r.detail?.size) },
            { label: "Duration", num: true, cell: (r) => runDuration(r.duration_ms) },
          ]}
        />
      )}
      {open && (
        <>
          <h3>{`Log of ${open.backup} run #${open.run}`}</h3>
          <RunLog
            key={`${open.backup}#${open.run}`}
            label={`Log of run ${open.run} of ${open.backup}`}
            testid="backup-run-log"
            fetch={async (offset) => {
              const r: Obj = await backups.runLog(org, open.backup, open.run, offset);
              return { text: String(r?.text ?? ""), offset: Number(r?.offset ?? offset), finished: r?.finished === true };
            }}
          />
        </>
      )}
    </Section>
  );
}

// Database and volume restores share one store: those in progress first.
function Restores({ org }: { org: string }) {
  const [runs, setRuns] = useState<Obj[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [open, setOpen] = useState<number | null>(null);
  const inProgress = runs?.filter((r) => r.status === "running") ?? [];
  usePoll(
    async () => {
      try {
        const r: Obj = await backups.restores(org, 20);
        const list: Obj[] = r?.runs ?? [];
        setRuns([...list.filter((x) => x.status === "running"), ...list.filter((x) => x.status !== "running")]);
        setError(null);
      } catch (e) {
        setError(errorText(e));
      }
    },
    inProgress.length ? 2000 : 15000,
    [org, inProgress.length > 0],
  );
  return (
    <Section title="Restores">
      <ErrorBox error={error} />
      {runs && (
        <p class="muted" role="status" data-testid="restores-in-progress">
          {inProgress.length === 0 ? "No restore is in progress." : `${inProgress.length} restore${inProgress.length === 1 ? "" : "s"} in progress.`}
        </p>
      )}
      {runs && (
        <Table
          label="Restores, those in progress first"
          testid="restore-runs"
          rows={runs}
          rowKey={(r) => String(r.id)}
          rowTestid={(r) => `restore-run-${r.id}`}
          empty="Nothing has been restored."
          columns={[
            {
              label: "Restore",
              head: true,
              cell: (r) => (
                <button type="button" class="link" aria-pressed={open === r.id} onClick={() => setOpen(open === r.id ? null : Number(r.id))} data-testid={`restore-run-open-${r.id}`}>
                  {`#${r.id}`}
                </button>
              ),
            },
            { label: "What", wide: true, cell: (r) => `${r.detail?.volume ? `volume ${r.detail.volume}` : r.detail?.target ? `database ${r.detail.target}` : String(r.kind ?? "")}${r.detail?.from ? ` from ${r.detail.from}` : ""}` },
            { label: "By", wide: true, cell: (r) => String(r.by ?? "") },
            { label: "Started", cell: (r) => when(r.started_at) },
            { label: "Outcome", cell: (r) => <StateGlyph state={String(r.status)} /> },
            { label: "Duration", num: true, cell: (r) => runDuration(r.duration_ms) },
          ]}
        />
      )}
      {open !== null && (
        <>
          <h3>{`Log of restore #${open}`}</h3>
          <RunLog
            key={open}
            label={`Log of restore ${open}`}
            testid="restore-run-log"
            fetch={async (offset) => {
              const r: Obj = await backups.restoreLog(org, open, offset);
              return { text: String(r?.text ?? ""), offset: Number(r?.offset ?? offset), finished: r?.finished === true };
            }}
          />
          {runs?.find((r) => r.id === open)?.error && <p class="error">{outcomeText(runs.find((r) => r.id === open)!)}</p>}
        </>
      )}
    </Section>
  );
}

export function Backups({ org }: { org: string }) {
  const role = useRole();
  const [items, setItems] = useState<Item[] | null>(null);
  const [dests, setDests] = useState<Obj[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [open, setOpen] = useState<string | null>(null);
  const load = useCallback(async () => {
    try {
      const [b, d] = await Promise.all([backups.list(org), backups.destinations(org)]);
      setItems(b?.backups ?? []);
      setDests(d);
      setError(null);
    } catch (e) {
      setError(errorText(e));
    }
  }, [org]);
  usePoll(load, 15000, [org]);
  return (
    <div class="page" data-testid="backups-page">
      <div class="page-head">
        <h1>Backups</h1>
      </div>
      <ErrorBox error={error} />
      {!items && !error && <p class="loading">Loading…</p>}
      <Destinations org={org} canChange={role.canChange} list={dests} reload={load} />
      {items && <Schedules items={items} open={open} setOpen={setOpen} />}
      {items && <Runs org={org} items={items} only={open} />}
      <Restores org={org} />
    </div>
  );
}
