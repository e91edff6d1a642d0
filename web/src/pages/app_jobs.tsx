// An app's scheduled jobs: each with its schedule in words beside the cron
// text and its last run; created, changed, run now and deleted here by
// those who may; a job opened shows its runs and each run's log.
import { useCallback, useState } from "preact/hooks";
import type { Obj } from "../api";
import { usePoll } from "../live";
import { toast } from "../toast";
import { ActionButton, ActionForm, ErrorBox, Field, Section, Select, StateGlyph, Table, bytes, errorText, when } from "../ui";
import { useRole } from "../use_role";
import { LastRun, RunLog, at, cronWords, runDuration, useOnce } from "./run_log";
import type { AppTabProps } from "./app_tab";
import * as jobsData from "../data/jobs";
import type { ToolArgs } from "../data/call";

type Job = Obj & { name: string; schedule: string; target?: { app?: string }; command?: string[] | string; last_run?: Obj | null };

const commandText = (c: unknown) => (Array.isArray(c) ? c.map((a) => (/^[\w@%+=:,./-]+$/.test(String(a)) ? String(a) : `'${String(a).replace(/'/g, `'\\''`)}'`)).join(" ") : String(c ?? ""));

function Schedule({ job }: { job: Job }) {
  return (
    <span>
      {cronWords(job.schedule, job.timezone)} <code class="muted">{job.schedule}</code>
    </span>
  );
}

function JobForm({ org, app, job, done }: { org: string; app: string; job?: Job; done: () => void }) {
  const [name, setName] = useState(job?.name ?? "");
  const [schedule, setSchedule] = useState(job?.schedule ?? "@daily");
  const [command, setCommand] = useState(job ? commandText(job.command) : "");
  const [mode, setMode] = useState<NonNullable<ToolArgs<"job_create">["mode"]>>(job?.mode ?? "exec");
  const [timeout, setTimeout_] = useState<string>(job?.timeout ?? "");
  const [enabled, setEnabled] = useState(job ? job.enabled !== false : true);
  const prefix = job ? `job-edit-${job.name}` : "job-new";
  return (
    <ActionForm
      label={job ? `Save ${job.name}` : "Create the job"}
      testid={job ? "job-edit-form" : "job-new-form"}
      run={async () => {
        const args: Omit<ToolArgs<"job_create">, "name" | "target"> = { schedule: schedule.trim(), command: command.trim(), mode, enabled };
        if (timeout.trim()) args.timeout = timeout.trim();
        if (job) {
          await jobsData.update(org, { name: job.name, ...args });
          toast(`Job ${job.name} saved`);
        } else {
          await jobsData.create(org, { name: name.trim(), target: { app }, ...args });
          toast(`Job ${name.trim()} created`);
        }
        done();
      }}
    >
      {!job && <Field label="Name" name={`${prefix}-name`} value={name} onInput={setName} required />}
      <Field label="Schedule" name={`${prefix}-schedule`} value={schedule} onInput={setSchedule} required hint={`Cron: five fields or @hourly, @daily, @weekly, @monthly, @yearly. Now: ${cronWords(schedule)}.`} />
      <Field label="Command" name={`${prefix}-command`} value={command} onInput={setCommand} required hint="Split as a shell would; no shell runs unless you run one (sh -c '…')." />
      <Select label="Where it runs" name={`${prefix}-mode`} value={mode} options={["exec", "run"]} onChange={setMode} />
      <Field label="Timeout" name={`${prefix}-timeout`} value={timeout} onInput={setTimeout_} placeholder="10m" />
      <label class="check">
        <input type="checkbox" checked={enabled} onChange={(e) => setEnabled((e.currentTarget as HTMLInputElement).checked)} /> Runs on its schedule
      </label>
    </ActionForm>
  );
}

function JobDetail({ org, app, job, canChange, changed }: { org: string; app: string; job: Job; canChange: boolean; changed: (gone?: boolean) => void }) {
  const [runs, setRuns] = useState<Obj[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [open, setOpen] = useState<number | null>(null);
  const [editing, setEditing] = useState(false);
  const [n, setN] = useState(0);
  usePoll(
    () =>
      jobsData
        .runs(org, { name: job.name, limit: 20 })
        .then((r: Obj) => (setRuns(r?.runs ?? []), setError(null)))
        .catch((e) => setError(errorText(e))),
    runs?.some((r) => r.status === "running") ? 2000 : 15000,
    [org, job.name, n, runs?.some((r) => r.status === "running")],
  );
  const del = useOnce(async () => {
    await jobsData.remove(org, { name: job.name });
    toast(`Job ${job.name} deleted`);
    changed(true);
  });
  return (
    <Section title={`Job ${job.name}`}>
      <dl class="facts" data-testid="job-detail">
        <dt>Schedule</dt>
        <dd>
          <Schedule job={job} />
        </dd>
        <dt>Command</dt>
        <dd>
          <code>{commandText(job.command)}</code>
        </dd>
        <dt>Where</dt>
        <dd>{job.mode === "run" ? "a fresh one-off instance from the app's image" : "a running replica"}</dd>
        <dt>Next run</dt>
        <dd>{job.next_run ? at(job.next_run) : job.enabled === false ? "disabled" : "—"}</dd>
      </dl>
      {canChange && (
        <div class="actions">
          <ActionButton
            label="Run now"
            primary
            testid="job-run-now"
            busyLabel="Starting…"
            run={async () => {
              const r: Obj = await jobsData.run(org, { name: job.name });
              toast(`Job ${job.name} started (run #${r?.run?.id})`);
              if (r?.run?.id) setOpen(Number(r.run.id));
              setN((k) => k + 1);
            }}
          />
          <button type="button" aria-pressed={editing} onClick={() => setEditing(!editing)} data-testid="job-edit">
            {editing ? "Close the editor" : "Edit"}
          </button>
          <ActionButton label="Delete" danger testid="job-delete" busyLabel="Deleting…" confirm={`Delete the job ${job.name} and its run records?`} run={del} />
        </div>
      )}
      {editing && canChange && (
        <JobForm
          org={org}
          app={app}
          job={job}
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
          label={`Runs of ${job.name}, newest first`}
          testid="job-runs"
          rows={runs}
          rowKey={(r) => String(r.id)}
          rowTestid={(r) => `job-run-${r.id}`}
          empty="No runs yet."
          columns={[
            {
              label: "Run",
              head: true,
              cell: (r) => (
                <button type="button" class="link" aria-pressed={open === r.id} onClick={() => setOpen(open === r.id ? null : Number(r.id))} data-testid={`job-run-open-${r.id}`}>
                  {`#${r.id}`}
                </button>
              ),
            },
            { label: "Trigger", cell: (r) => `${r.trigger}${r.by ? ` by ${r.by}` : ""}` },
            { label: "Started", cell: (r) => when(r.started_at) },
            { label: "Outcome", cell: (r) => <StateGlyph state={String(r.status)} testid={`job-run-status-${r.id}`} /> },
            { label: "Exit", num: true, cell: (r) => (r.exit_code === null || r.exit_code === undefined ? "—" : String(r.exit_code)) },
            { label: "Duration", num: true, wide: true, cell: (r) => runDuration(r.duration_ms) },
            { label: "Output", num: true, wide: true, cell: (r) => bytes(r.output_bytes) },
          ]}
        />
      )}
      {open !== null && (
        <>
          <h3>{`Log of run #${open}`}</h3>
          <RunLog
            key={open}
            label={`Output of run ${open} of ${job.name}`}
            testid="job-run-log"
            fetch={async (offset) => {
              const r: Obj = await jobsData.runLog(org, { name: job.name, run: open, offset });
              return { text: String(r?.text ?? ""), offset: Number(r?.offset ?? offset), finished: r?.finished === true };
            }}
            onFinished={() => {
              setN((k) => k + 1);
              changed();
            }}
          />
        </>
      )}
    </Section>
  );
}

export function JobsTab({ org, name }: AppTabProps) {
  const role = useRole();
  const [jobs, setJobs] = useState<Job[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [open, setOpen] = useState<string | null>(null);
  const [creating, setCreating] = useState(false);
  const load = useCallback(
    () =>
      jobsData
        .list(org)
        .then((r: Obj) => {
          setJobs(((r?.jobs ?? []) as Job[]).filter((j) => j?.target?.app === name));
          setError(null);
        })
        .catch((e) => setError(errorText(e))),
    [org, name],
  );
  usePoll(load, 15000, [org, name]);
  const current = jobs?.find((j) => j.name === open) ?? null;
  return (
    <div data-testid="jobs-tab">
      {role.canChange && (
        <div class="actions">
          <button type="button" aria-expanded={creating} onClick={() => setCreating(!creating)} data-testid="job-new">
            {creating ? "Close the new job" : "New job"}
          </button>
        </div>
      )}
      {creating && role.canChange && (
        <Section title="New job">
          <JobForm
            org={org}
            app={name}
            done={() => {
              setCreating(false);
              load();
            }}
          />
        </Section>
      )}
      <ErrorBox error={error} />
      {!jobs && !error && <p class="loading">Loading…</p>}
      {jobs && (
        <Table
          label={`Jobs of ${name}`}
          testid="jobs"
          rows={jobs}
          rowKey={(j) => j.name}
          rowTestid={(j) => `job-${j.name}`}
          empty="No jobs run against this app."
          columns={[
            {
              label: "Job",
              head: true,
              cell: (j) => (
                <button type="button" class="link" aria-pressed={open === j.name} onClick={() => setOpen(open === j.name ? null : j.name)} data-testid={`job-open-${j.name}`}>
                  {j.name}
                </button>
              ),
            },
            { label: "Schedule", cell: (j) => <Schedule job={j} /> },
            { label: "Enabled", wide: true, cell: (j) => (j.enabled === false ? "no" : "yes") },
            { label: "Last run", cell: (j) => <LastRun run={j.last_run} /> },
          ]}
        />
      )}
      {current && (
        <JobDetail
          key={current.name}
          org={org}
          app={name}
          job={current}
          canChange={role.canChange}
          changed={(gone) => {
            if (gone) setOpen(null);
            load();
          }}
        />
      )}
    </div>
  );
}
