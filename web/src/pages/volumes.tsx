// The org's custom volumes: each with its size and the instances using it;
// one volume's snapshots (taken, deleted, restored), its snapshot schedule,
// its snapshot runs and their logs, and its staged restores. A restore is
// staged into a new volume beside the live one, behind a confirmation that
// names both the volume and the snapshot, and is discarded from here.
import { useCallback, useEffect, useState } from "preact/hooks";
import type { Obj } from "../api";
import { runLong, useRunning } from "../calls";
import { ConfirmByTyping } from "../dialog";
import { usePoll } from "../live";
import { toast } from "../toast";
import { ActionButton, ActionForm, ErrorBox, Field, Section, StateGlyph, Table, errorText, when } from "../ui";
import { useRole } from "../use_role";
import { RunLog, at, runDuration, useOnce } from "./run_log";
import * as volumes from "../data/volumes";
import type { ToolArgs } from "../data/call";

const volumePath = (org: string, name: string) => `/orgs/${encodeURIComponent(org)}/volumes/${encodeURIComponent(name)}`;

export function VolumeList({ org }: { org: string }) {
  const [rows, setRows] = useState<Obj[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  usePoll(
    async () => {
      try {
        const r: Obj = await volumes.list(org);
        setRows(r?.volumes ?? []);
        setError(null);
      } catch (e) {
        setError(errorText(e));
      }
    },
    15000,
    [org],
  );
  return (
    <div class="page" data-testid="volumes-page">
      <div class="page-head">
        <h1>Volumes</h1>
      </div>
      <ErrorBox error={error} />
      {!rows && !error && <p class="loading">Loading…</p>}
      {rows && (
        <Table
          label="Volumes"
          testid="volumes"
          rows={rows}
          rowKey={(v) => String(v.name)}
          rowTestid={(v) => `volume-${v.name}`}
          empty="The org has no volumes."
          columns={[
            {
              label: "Volume",
              head: true,
              cell: (v) => (
                <a href={volumePath(org, String(v.name))} data-testid={`volume-open-${v.name}`}>
                  {String(v.name)}
                </a>
              ),
            },
            { label: "Size", cell: (v) => (v.size ? String(v.size) : "unbounded") },
            { label: "Used by", cell: (v) => ((v.instances ?? []).length ? (v.instances as string[]).join(", ") : "nothing") },
            { label: "Snapshots", wide: true, cell: (v) => (v.schedule ? <code>{String(v.schedule)}</code> : "not scheduled") },
            { label: "Next snapshot", wide: true, cell: (v) => at(v.next_run) },
            { label: "Staged restore of", wide: true, cell: (v) => (v.restore_of ? String(v.restore_of) : "—") },
          ]}
        />
      )}
    </div>
  );
}

const snapshotKey = (org: string, name: string) => `volume-snapshot:${org}/${name}`;

// The snapshot call waits for its run (the pre-snapshot hooks may take
// minutes): it goes on when the page is left, and its outcome lands as a
// toast wherever the person is.
function TakeSnapshot({ org, name, done }: { org: string; name: string; done: () => void }) {
  const [snap, setSnap] = useState("");
  const running = useRunning(snapshotKey(org, name));
  return (
    <ActionForm
      label="Take a snapshot"
      testid="snapshot-form"
      run={async () => {
        const args: ToolArgs<"volume_snapshot_create"> = { name, wait: true, timeout: "10m" };
        if (snap.trim()) args.snapshot = snap.trim();
        const call = volumes.snapshotCreate(org, args);
        await runLong(snapshotKey(org, name), `The snapshot of ${name}`, call, (r: Obj) => {
          const run = r?.run ?? {};
          return run.status === "succeeded" ? `Snapshot of ${name} taken` : `The snapshot run of ${name} ended ${run.status}${run.error ? `: ${run.error}` : ""}`;
        });
        setSnap("");
        done();
      }}
    >
      <Field label="Snapshot name" name="snapshot-name" value={snap} onInput={setSnap} hint="Empty for manual-<time>; kept until deleted." />
      {running && (
        <p class="muted" role="status" data-testid="snapshot-running">
          {`${running.what} is being taken, since ${when(running.since / 1000)}…`}
        </p>
      )}
    </ActionForm>
  );
}

function Schedule({ org, name, settings, next, done }: { org: string; name: string; settings: Obj; next: unknown; done: () => void }) {
  const [schedule, setSchedule] = useState(String(settings.schedule ?? ""));
  const [keep, setKeep] = useState(String(settings.keep ?? 7));
  const [timezone, setTimezone] = useState(String(settings.timezone ?? ""));
  const [enabled, setEnabled] = useState(settings.enabled !== false);
  const [said, setSaid] = useState<string | null>(null);
  return (
    <ActionForm
      label="Save the schedule"
      testid="schedule-form"
      run={async () => {
        setSaid(null);
        const patch: ToolArgs<"volume_snapshot_schedule"> = { name, schedule: schedule.trim() || null, enabled };
        if (keep.trim()) patch.keep = Number(keep.trim());
        patch.timezone = timezone.trim() || null;
        const r: Obj = await volumes.snapshotSchedule(org, patch);
        setSaid(r?.next_run ? `Saved; the next snapshot is at ${at(r.next_run)}.` : "Saved; no snapshot is scheduled.");
        done();
      }}
    >
      <Field label="Schedule" name="vol-schedule" value={schedule} onInput={setSchedule} placeholder="@daily" hint={`Cron or @daily; empty for none. Next: ${at(next)}.`} />
      <Field label="Timezone" name="vol-timezone" value={timezone} onInput={setTimezone} placeholder="UTC" />
      <Field label="Scheduled snapshots kept" name="vol-keep" type="number" value={keep} onInput={setKeep} />
      <label class="check">
        <input type="checkbox" checked={enabled} onChange={(e) => setEnabled((e.currentTarget as HTMLInputElement).checked)} /> Runs on its schedule
      </label>
      {said && (
        <p class="note" role="status" data-testid="schedule-result">
          {said}
        </p>
      )}
    </ActionForm>
  );
}

function SnapshotActions({ org, name, snap, done, restored }: { org: string; name: string; snap: string; done: () => void; restored: () => void }) {
  const [error, setError] = useState<string | null>(null);
  const restore = useOnce(async () => {
    const r: Obj = await volumes.restore(org, { name, snapshot: snap });
    toast(`Restore of ${name} from ${snap} staged as ${r?.staged?.volume ?? "a new volume"}`);
    restored();
  });
  const del = useOnce(async () => {
    await volumes.snapshotDelete(org, { name, snapshot: snap });
    toast(`Snapshot ${snap} of ${name} deleted`);
    done();
  });
  const tid = snap.replace(/[^a-zA-Z0-9]+/g, "-");
  return (
    <div class="actions">
      <ConfirmByTyping
        label="Restore"
        title={`Restore the volume ${name} from the snapshot ${snap}?`}
        word={name}
        action={`Stage ${snap} of ${name}`}
        testid={`restore-${tid}`}
        run={restore}
      >
        <p>{`The snapshot ${snap} of ${name} is copied into a new volume, mounted under /restore in the instance using ${name} (left detached when it is stopped). ${name} itself is not touched: copy back what you need, then discard the staged volume.`}</p>
      </ConfirmByTyping>
      <ActionButton
        label="Delete"
        ariaLabel={`Delete the snapshot ${snap}`}
        danger
        busyLabel="Deleting…"
        testid={`snapshot-delete-${tid}`}
        confirm={`Delete the snapshot ${snap} of ${name}? It cannot be restored afterwards.`}
        run={del}
        onError={setError}
      />
      <ErrorBox error={error} />
    </div>
  );
}

function Discard({ org, name, stamp, volume, done }: { org: string; name: string; stamp: string; volume: string; done: () => void }) {
  const run = useOnce(async () => {
    await volumes.restoreDiscard(org, { name, stamp });
    toast(`Staged restore ${volume} discarded`);
    done();
  });
  return (
    <ConfirmByTyping label="Discard" title={`Discard the staged restore ${volume}?`} word={volume} action="Discard it" testid={`discard-${stamp}`} run={run}>
      <p>{`The staged volume ${volume} is detached and deleted, with whatever was written to it. ${name} is not touched.`}</p>
    </ConfirmByTyping>
  );
}

function SnapshotRuns({ org, name, version }: { org: string; name: string; version: number }) {
  const [runs, setRuns] = useState<Obj[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [open, setOpen] = useState<number | null>(null);
  const running = runs?.some((r) => r.status === "running") ?? false;
  usePoll(
    async () => {
      try {
        const r: Obj = await volumes.snapshotRuns(org, { name, limit: 20 });
        setRuns(r?.runs ?? []);
        setError(null);
      } catch (e) {
        setError(errorText(e));
      }
    },
    running ? 2000 : 15000,
    [org, name, version, running],
  );
  return (
    <Section title="Snapshot runs">
      <ErrorBox error={error} />
      {runs && (
        <Table
          label={`Snapshot runs of ${name}, newest first`}
          testid="snapshot-runs"
          rows={runs}
          rowKey={(r) => String(r.id)}
          rowTestid={(r) => `snapshot-run-${r.id}`}
          empty="No snapshot has been taken yet."
          columns={[
            {
              label: "Run",
              head: true,
              cell: (r) => (
                <button type="button" class="link" aria-pressed={open === r.id} onClick={() => setOpen(open === r.id ? null : Number(r.id))} data-testid={`snapshot-run-open-${r.id}`}>
                  {`#${r.id}`}
                </button>
              ),
            },
            { label: "Trigger", wide: true, cell: (r) => `${r.trigger}${r.by ? ` by ${r.by}` : ""}` },
            { label: "Started", cell: (r) => when(r.started_at) },
            { label: "Outcome", cell: (r) => <StateGlyph state={String(r.status)} /> },
            { label: "Duration", num: true, cell: (r) => runDuration(r.duration_ms) },
          ]}
        />
      )}
      {open !== null && (
        <>
          <h3>{`Log of run #${open}`}</h3>
          <RunLog
            key={open}
            label={`Log of snapshot run ${open} of ${name}`}
            testid="snapshot-run-log"
            fetch={async (offset) => {
              const r: Obj = await volumes.snapshotRunLog(org, { name, run: open, offset });
              return { text: String(r?.text ?? ""), offset: Number(r?.offset ?? offset), finished: r?.finished === true };
            }}
          />
        </>
      )}
    </Section>
  );
}

export function VolumePage({ org, name }: { org: string; name: string }) {
  const role = useRole();
  const [got, setGot] = useState<Obj | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [version, setVersion] = useState(0);
  const [editing, setEditing] = useState(false);
  const load = useCallback(async () => {
    try {
      setGot(await volumes.get(org, { name }));
      setError(null);
    } catch (e) {
      setError(errorText(e));
    }
  }, [org, name]);
  // A restore just asked for shows up within seconds: read more often
  // until its staged volume is listed.
  const [awaiting, setAwaiting] = useState<number | null>(null);
  usePoll(load, awaiting !== null ? 2000 : 15000, [org, name, version, awaiting]);
  const changed = () => setVersion((v) => v + 1);
  const restoring = () => {
    setAwaiting((got?.restores ?? []).length);
    changed();
  };
  const staged = (got?.restores ?? []).length;
  useEffect(() => {
    if (awaiting !== null && staged > awaiting) setAwaiting(null);
  }, [awaiting, staged]);
  const vol: Obj = got?.volume ?? {};
  const snaps: Obj[] = got?.snapshots ?? [];
  const restores: Obj[] = got?.restores ?? [];
  const settings: Obj = got?.settings ?? {};
  const instances: Obj[] = vol.instances ?? [];
  // Snapshots, schedules and restores are for the org's admins and owners.
  const may = role.canAdmin;
  return (
    <div class="page" data-testid="volume-page">
      <div class="page-head">
        <h1>{`Volume ${name}`}</h1>
      </div>
      <p>
        <a href={`/orgs/${encodeURIComponent(org)}/volumes`}>All volumes</a>
      </p>
      <ErrorBox error={error} />
      {!got && !error && <p class="loading">Loading…</p>}
      {got && (
        <>
          <Section title="About">
            <dl class="facts" data-testid="volume-facts">
              <dt>Pool</dt>
              <dd>{String(vol.pool ?? "—")}</dd>
              <dt>Size</dt>
              <dd data-testid="volume-size">{vol.config?.size ? String(vol.config.size) : "unbounded"}</dd>
              <dt>Used by</dt>
              <dd data-testid="volume-used-by">{instances.length ? instances.map((i) => `${i.name} (${i.running ? "running" : "stopped"})`).join(", ") : "no instance"}</dd>
              <dt>Snapshots</dt>
              <dd>
                {settings.schedule ? <code>{String(settings.schedule)}</code> : "not scheduled"}
                {settings.schedule && settings.enabled === false ? " (off)" : ""}
                {settings.schedule ? `, next ${at(got.next_run)}, ${settings.keep ?? 7} kept` : ""}
              </dd>
              <dt>Last snapshot run</dt>
              <dd>{got.last_run ? <StateGlyph state={String(got.last_run.status)} /> : "never"}</dd>
              <dt>Backups of it</dt>
              <dd>{(got.backups ?? []).length ? (got.backups as Obj[]).map((b) => String(b.backup?.name)).join(", ") : "none"}</dd>
            </dl>
            {may && (
              <div class="actions">
                <button type="button" aria-expanded={editing} onClick={() => setEditing(!editing)} data-testid="schedule-edit">
                  {editing ? "Close the schedule" : "Change the schedule"}
                </button>
              </div>
            )}
            {may && editing && <Schedule org={org} name={name} settings={settings} next={got.next_run} done={changed} />}
          </Section>
          <Section title="Snapshots">
            {may && <TakeSnapshot org={org} name={name} done={changed} />}
            <Table
              label={`Snapshots of ${name}, newest first`}
              testid="snapshots"
              rows={snaps}
              rowKey={(s) => String(s.name)}
              rowTestid={(s) => `snapshot-${s.name}`}
              empty="No snapshots."
              columns={[
                { label: "Snapshot", head: true, cell: (s) => String(s.name) },
                { label: "Kind", cell: (s) => String(s.kind ?? "") },
                { label: "Taken", cell: (s) => at(s.created_at) },
                ...(may ? [{ label: "Actions", cell: (s: Obj) => <SnapshotActions org={org} name={name} snap={String(s.name)} done={changed} restored={restoring} /> }] : []),
              ]}
            />
          </Section>
          <Section title="Staged restores">
            <Table
              label={`Staged restores of ${name}`}
              testid="staged-restores"
              rows={restores}
              rowKey={(s) => String(s.stamp)}
              rowTestid={(s) => `staged-${s.stamp}`}
              empty="No restore is staged."
              columns={[
                { label: "Volume", head: true, cell: (s) => String(s.volume) },
                { label: "From", cell: (s) => String(s.from) },
                { label: "Mounted", cell: (s) => (s.attached && s.instance ? `${s.path} in ${s.instance}` : "detached") },
                { label: "By", wide: true, cell: (s) => String(s.by ?? "") },
                ...(may ? [{ label: "Actions", cell: (s: Obj) => <Discard org={org} name={name} stamp={String(s.stamp)} volume={String(s.volume)} done={changed} /> }] : []),
              ]}
            />
          </Section>
          <SnapshotRuns org={org} name={name} version={version} />
        </>
      )}
    </div>
  );
}
