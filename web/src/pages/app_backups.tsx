// A database's backups: its schedules with their destination, last and next
// run; "Back up now"; each schedule's runs with size, duration and log, and
// the files in its bucket, each restorable into this database behind a
// confirmation that names the database and the backup's time. Destinations
// (S3-compatible buckets) are listed and added here; a key typed in goes
// to the daemon, which keeps it as an org secret, and leaves the form.
import { useCallback, useState } from "preact/hooks";
import type { Obj } from "../api";
import * as backups from "../data/backups";
import { DestinationForm } from "./destination_form";
import { ConfirmByTyping } from "../dialog";
import { usePoll } from "../live";
import { toast } from "../toast";
import { ActionButton, ActionForm, ErrorBox, Field, Section, Select, StateGlyph, Table, bytes, errorText, when } from "../ui";
import { useRole } from "../use_role";
import { LastRun, RunLog, at, cronWords, runDuration, useOnce } from "./run_log";
import type { AppTabProps } from "./app_tab";

type Item = { backup: Obj; last_run: Obj | null; next_run: string | null; files?: Obj[] | { error: string } };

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
      {list && (
        <Table
          label="Backup destinations"
          testid="destinations"
          rows={list}
          rowKey={(d) => String(d.name)}
          empty="No destinations yet."
          columns={[
            { label: "Name", head: true, cell: (d) => String(d.name) },
            { label: "Bucket", cell: (d) => `${d.bucket}${d.prefix ? `/${d.prefix}` : ""}` },
            { label: "Endpoint", wide: true, cell: (d) => String(d.endpoint) },
            { label: "Keys", wide: true, cell: (d) => `${d.access_key_secret}, ${d.secret_key_secret}` },
          ]}
        />
      )}
      {adding && canChange && <DestinationForm org={org} done={reload} />}
    </Section>
  );
}

function ScheduleForm({ org, database, destinations, done }: { org: string; database: string; destinations: string[]; done: () => void }) {
  const [name, setName] = useState(`${database}-daily`);
  const [destination, setDestination] = useState(destinations[0] ?? "");
  const [schedule, setSchedule] = useState("@daily");
  const [keep, setKeep] = useState("7");
  const [compression, setCompression] = useState<backups.Compression>("gzip");
  if (destinations.length === 0) return <p class="note">Add a destination first.</p>;
  return (
    <ActionForm
      label="Create the schedule"
      testid="backup-new-form"
      run={async () => {
        await backups.create(org, {
          name: name.trim(),
          database,
          destination: destination || destinations[0],
          schedule: schedule.trim(),
          compression,
          keep: keep.trim() ? Number(keep.trim()) : undefined,
        });
        toast(`Backup ${name.trim()} scheduled`);
        done();
      }}
    >
      <Field label="Name" name="backup-name" value={name} onInput={setName} required />
      <Select label="Destination" name="backup-destination" value={destination || destinations[0]} options={destinations} onChange={setDestination} />
      <Field label="Schedule" name="backup-schedule" value={schedule} onInput={setSchedule} required hint={`Cron or @daily; now: ${cronWords(schedule)}.`} />
      <Field label="Backups kept" name="backup-keep" type="number" value={keep} onInput={setKeep} />
      <Select label="Compression" name="backup-compression" value={compression} options={["gzip", "zstd", "none"]} onChange={setCompression} />
    </ActionForm>
  );
}

function EditSchedule({ org, spec, destinations, done }: { org: string; spec: Obj; destinations: string[]; done: () => void }) {
  const [schedule, setSchedule] = useState(String(spec.schedule ?? ""));
  const [destination, setDestination] = useState(String(spec.destination ?? ""));
  const [keep, setKeep] = useState(String(spec.keep ?? 7));
  const [enabled, setEnabled] = useState(spec.enabled !== false);
  const id = String(spec.name);
  return (
    <ActionForm
      label={`Save ${id}`}
      testid="backup-edit-form"
      run={async () => {
        await backups.update(org, id, { schedule: schedule.trim(), destination, keep: Number(keep), enabled });
        toast(`Backup ${id} saved`);
        done();
      }}
    >
      <Field label="Schedule" name={`be-${id}-schedule`} value={schedule} onInput={setSchedule} required hint={`Now: ${cronWords(schedule)}.`} />
      <Select label="Destination" name={`be-${id}-destination`} value={destination} options={destinations.includes(destination) ? destinations : [destination, ...destinations]} onChange={setDestination} />
      <Field label="Backups kept" name={`be-${id}-keep`} type="number" value={keep} onInput={setKeep} />
      <label class="check">
        <input type="checkbox" checked={enabled} onChange={(e) => setEnabled((e.currentTarget as HTMLInputElement).checked)} /> Runs on its schedule
      </label>
    </ActionForm>
  );
}

function RestoreFile({ org, database, backup, file, onStarted }: { org: string; database: string; backup: string; file: Obj; onStarted: (run: number) => void }) {
  const taken = at(file.taken_at);
  const run = useOnce(async () => {
    const r: Obj = await backups.restore(org, backup, file.key, database);
    toast(`Restore of ${database} from ${taken} started`);
    if (r?.run?.id) onStarted(Number(r.run.id));
  });
  return (
    <ConfirmByTyping
      label="Restore"
      title={`Restore ${database} from the backup of ${taken}?`}
      word={database}
      action={`Replace the data of ${database}`}
      testid={`restore-${String(file.key).replace(/[^a-zA-Z0-9]+/g, "-")}`}
      run={run}
    >
      <p>{`The data of the database ${database} is replaced by the backup taken at ${taken} (${bytes(file.size)}). What was written since is lost.`}</p>
    </ConfirmByTyping>
  );
}

function BackupDetail({ org, database, item, destinations, canChange, changed }: { org: string; database: string; item: Item; destinations: string[]; canChange: boolean; changed: (gone?: boolean) => void }) {
  const id = String(item.backup.name);
  const [runs, setRuns] = useState<Obj[] | null>(null);
  const [files, setFiles] = useState<Obj[] | null>(null);
  const [filesError, setFilesError] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [open, setOpen] = useState<number | null>(null);
  const [restore, setRestore] = useState<number | null>(null);
  const [editing, setEditing] = useState(false);
  const [n, setN] = useState(0);
  const running = runs?.some((r) => r.status === "running") ?? false;
  usePoll(
    async () => {
      try {
        const r: Obj = await backups.runs(org, id, 20);
        setRuns(r?.runs ?? []);
        setError(null);
      } catch (e) {
        setError(errorText(e));
      }
      try {
        const l: Obj = await backups.files(org, id);
        const f = l?.backups?.[0]?.files;
        if (Array.isArray(f)) {
          setFiles(f);
          setFilesError(null);
        } else setFilesError(f?.error ? `The bucket cannot be listed: ${f.error}` : null);
      } catch (e) {
        setFilesError(errorText(e));
      }
    },
    running ? 2000 : 20000,
    [org, id, n, running],
  );
  const del = useOnce(async () => {
    await backups.remove(org, id);
    toast(`Backup ${id} deleted (its files stay in the bucket)`);
    changed(true);
  });
  const spec = item.backup;
  return (
    <Section title={`Backup ${id}`}>
      <dl class="facts" data-testid="backup-detail">
        <dt>Schedule</dt>
        <dd>
          {cronWords(String(spec.schedule), spec.timezone)} <code class="muted">{String(spec.schedule)}</code>
          {spec.enabled === false ? " (disabled)" : ""}
        </dd>
        <dt>Destination</dt>
        <dd>{String(spec.destination)}</dd>
        <dt>Kept</dt>
        <dd>{`${spec.keep ?? 7} backups, ${spec.compression ?? "gzip"}`}</dd>
        <dt>Next run</dt>
        <dd>{at(item.next_run)}</dd>
      </dl>
      {canChange && (
        <div class="actions">
          <ActionButton
            label="Back up now"
            primary
            testid="backup-run-now"
            busyLabel="Starting…"
            run={async () => {
              const r: Obj = await backups.run(org, id);
              toast(`Backup ${id} started (run #${r?.run?.id})`);
              if (r?.run?.id) setOpen(Number(r.run.id));
              setN((k) => k + 1);
            }}
          />
          <button type="button" aria-pressed={editing} onClick={() => setEditing(!editing)} data-testid="backup-edit">
            {editing ? "Close the editor" : "Edit"}
          </button>
          <ActionButton label="Delete the schedule" danger testid="backup-delete" busyLabel="Deleting…" confirm={`Delete the backup schedule ${id}? Its files stay in the bucket.`} run={del} />
        </div>
      )}
      {editing && canChange && (
        <EditSchedule
          org={org}
          spec={spec}
          destinations={destinations}
          done={() => {
            setEditing(false);
            changed();
          }}
        />
      )}
      <h3>Runs</h3>
      <ErrorBox error={error} />
      {runs && (
        <Table
          label={`Runs of ${id}, newest first`}
          testid="backup-runs"
          rows={runs}
          rowKey={(r) => String(r.id)}
          rowTestid={(r) => `backup-run-${r.id}`}
          empty="No runs yet."
          columns={[
            {
              label: "Run",
              head: true,
              cell: (r) => (
                <button type="button" class="link" aria-pressed={open === r.id} onClick={() => setOpen(open === r.id ? null : Number(r.id))} data-testid={`backup-run-open-${r.id}`}>
                  {`#${r.id}`}
                </button>
              ),
            },
            { label: "Trigger", wide: true, cell: (r) => `${r.trigger}${r.by ? ` by ${r.by}` : ""}` },
            { label: "Started", cell: (r) => when(r.started_at) },
            { label: "Outcome", cell: (r) => <StateGlyph state={String(r.status)} testid={`backup-run-status-${r.id}`} /> },
            { label: "Size", num: true, cell: (r) => <span data-testid={`backup-run-size-${r.id}`}>{bytes(r.detail?.size)}</span> },
            { label: "Duration", num: true, cell: (r) => runDuration(r.duration_ms) },
          ]}
        />
      )}
      {open !== null && (
        <>
          <h3>{`Log of run #${open}`}</h3>
          <RunLog
            key={open}
            label={`Log of run ${open} of ${id}`}
            testid="backup-run-log"
            fetch={async (offset) => {
              const r: Obj = await backups.runLog(org, id, open, offset);
              return { text: String(r?.text ?? ""), offset: Number(r?.offset ?? offset), finished: r?.finished === true };
            }}
            onFinished={() => {
              setN((k) => k + 1);
              changed();
            }}
          />
        </>
      )}
      <h3>Files in the bucket</h3>
      <ErrorBox error={filesError} />
      {files && (
        <Table
          label={`Backup files of ${id}, newest first`}
          testid="backup-files"
          rows={files}
          rowKey={(f) => String(f.key)}
          empty="No backup files yet."
          columns={[
            { label: "Taken", head: true, cell: (f) => at(f.taken_at) },
            { label: "Size", num: true, cell: (f) => bytes(f.size) },
            { label: "Key", wide: true, cell: (f) => <code>{String(f.key)}</code> },
            ...(canChange ? [{ label: "Restore", cell: (f: Obj) => <RestoreFile org={org} database={database} backup={id} file={f} onStarted={setRestore} /> }] : []),
          ]}
        />
      )}
      {restore !== null && (
        <>
          <h3>{`Restore run #${restore}`}</h3>
          <RunLog
            key={`r${restore}`}
            label={`Log of restore run ${restore}`}
            testid="restore-run-log"
            fetch={async (offset) => {
              const r: Obj = await backups.restoreLog(org, restore, offset);
              return { text: String(r?.text ?? ""), offset: Number(r?.offset ?? offset), finished: r?.finished === true };
            }}
          />
        </>
      )}
    </Section>
  );
}

export function BackupsTab({ org, name }: AppTabProps) {
  const role = useRole();
  const [items, setItems] = useState<Item[] | null>(null);
  const [dests, setDests] = useState<Obj[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [open, setOpen] = useState<string | null>(null);
  const [creating, setCreating] = useState(false);
  const load = useCallback(async () => {
    try {
      const r: Obj = await backups.list(org, name);
      setItems(r?.backups ?? []);
      setDests(await backups.destinations(org));
      setError(null);
    } catch (e) {
      setError(errorText(e));
    }
  }, [org, name]);
  usePoll(load, 15000, [org, name]);
  const destNames = (dests ?? []).map((d) => String(d.name));
  const current = items?.find((i) => i.backup.name === open) ?? null;
  return (
    <div data-testid="backups-tab">
      <ErrorBox error={error} />
      <Section
        title="Schedules"
        actions={
          role.canChange ? (
            <button type="button" aria-expanded={creating} onClick={() => setCreating(!creating)} data-testid="backup-new">
              {creating ? "Close" : "New schedule"}
            </button>
          ) : undefined
        }
      >
        {creating && role.canChange && (
          <ScheduleForm
            org={org}
            database={name}
            destinations={destNames}
            done={() => {
              setCreating(false);
              load();
            }}
          />
        )}
        {!items && !error && <p class="loading">Loading…</p>}
        {items && (
          <Table
            label={`Backup schedules of ${name}`}
            testid="backups"
            rows={items}
            rowKey={(i) => String(i.backup.name)}
            rowTestid={(i) => `backup-${i.backup.name}`}
            empty="This database is not backed up."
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
              { label: "Schedule", cell: (i) => cronWords(String(i.backup.schedule), i.backup.timezone) },
              { label: "Destination", wide: true, cell: (i) => String(i.backup.destination) },
              { label: "Last run", cell: (i) => <LastRun run={i.last_run} /> },
              { label: "Next run", wide: true, cell: (i) => at(i.next_run) },
            ]}
          />
        )}
      </Section>
      {current && (
        <BackupDetail
          key={String(current.backup.name)}
          org={org}
          database={name}
          item={current}
          destinations={destNames}
          canChange={role.canChange}
          changed={(gone) => {
            if (gone) setOpen(null);
            load();
          }}
        />
      )}
      <Destinations org={org} canChange={role.canChange} list={dests} reload={load} />
    </div>
  );
}
