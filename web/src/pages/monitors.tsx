// Monitors, their uptime and response times: the org's list with each
// monitor's state, uptime and hourly uptime bars (all from the list's one
// answer), and one monitor's page with its last checks, chart, incidents
// and checks. Both follow the monitor events live.
import { useCallback, useEffect, useMemo, useState } from "preact/hooks";
import type { Obj } from "../api";
import { ConfirmByTyping } from "../dialog";
import { eventOrg, eventStackName, useEvents, type DaemonEvent } from "../events";
import { usePoll, useThrottle } from "../live";
import { navigate } from "../router";
import { ActionButton, ActionForm, ErrorBox, Field, Section, StateGlyph, Table, ago, errorText, pct, when } from "../ui";
import { useRole } from "../use_role";
import { ResponseChart, msText, StatusBar, UptimeBars, type BarCheck, type HourBar, type Point } from "./monitor_chart";
import { MonitorForm } from "./monitors_form";
import * as monitorsData from "../data/monitors";
import type { ToolArgs } from "../data/call";

const monitorPath = (org: string, name: string) => `/orgs/${encodeURIComponent(org)}/monitors/${encodeURIComponent(name)}`;

// Monitor events are filed under the org's "@monitors".
function touchesMonitors(org: string, batch: DaemonEvent[]) {
  return batch.some((e) => eventOrg(e) === org && (eventStackName(e) === "@monitors" || (e.kind ?? "").startsWith("monitor.")));
}

function useMonitorEvents(org: string, f: () => void) {
  const soon = useThrottle(f, 1000);
  useEvents(
    useCallback(
      (batch: DaemonEvent[]) => {
        if (touchesMonitors(org, batch)) soon();
      },
      [org],
    ),
  );
}

function Uptimes({ m }: { m: Obj }) {
  const u = m.uptime ?? {};
  return (
    <span class="uptimes">
      <span>24 h {pct(u["24h"])}</span> · <span>7 d {pct(u["7d"])}</span> · <span>30 d {pct(u["30d"])}</span>
    </span>
  );
}

// The last 90 checks of one monitor, read again when its last check moves.
function LastChecks({ org, name, last }: { org: string; name: string; last: number | null }) {
  const [checks, setChecks] = useState<BarCheck[] | null>(null);
  useEffect(() => {
    let gone = false;
    monitorsData
      .checks(org, { name, range: "1h", limit: 90 })
      .then((r) => !gone && setChecks(Array.isArray(r?.checks) ? [...r.checks].reverse() : []))
      .catch(() => !gone && setChecks([]));
    return () => {
      gone = true;
    };
  }, [org, name, last]);
  if (checks === null) return <span class="muted">…</span>;
  return <StatusBar checks={checks} label={`${name} checks`} testid={`bar-${name}`} />;
}

// The summary's hourly bars, whatever is not one left out.
function hourBars(m: Obj): HourBar[] {
  if (!Array.isArray(m.bars)) return [];
  return m.bars.filter((b: unknown): b is HourBar => Array.isArray(b) && typeof b[0] === "number").map((b: HourBar) => [b[0], typeof b[1] === "number" ? b[1] : null, Number(b[2]) || 0]);
}

function statusOf(m: Obj): string {
  return m.never_up ? "never up" : String(m.status ?? "unknown");
}

function Settings({ org, settings, onSaved }: { org: string; settings: Obj; onSaved: (s: Obj) => void }) {
  const [auto, setAuto] = useState(settings.auto_monitors !== false);
  const [apps, setApps] = useState((settings.exclude_apps ?? []).join(", "));
  const [services, setServices] = useState((settings.exclude_services ?? []).join(", "));
  const list = (s: string) =>
    s
      .split(/[\s,]+/)
      .map((x) => x.trim())
      .filter(Boolean);
  return (
    <ActionForm
      label="Save settings"
      testid="monitor-settings"
      run={async () => {
        const r = await monitorsData.settings(org, { auto_monitors: auto, exclude_apps: list(apps), exclude_services: list(services) });
        onSaved(r);
      }}
    >
      <div class="field check">
        <input id="f-auto-monitors" type="checkbox" checked={auto} onChange={(e) => setAuto((e.currentTarget as HTMLInputElement).checked)} />
        <label for="f-auto-monitors">Every app and stack service with a served domain gets its own monitor</label>
      </div>
      <Field label="Apps left out" name="exclude-apps" value={apps} onInput={setApps} hint="Names, separated by commas." />
      <Field label="Stack services left out" name="exclude-services" value={services} onInput={setServices} hint="As stack/service, separated by commas." />
    </ActionForm>
  );
}

export function MonitorList({ org }: { org: string }) {
  const role = useRole();
  const [data, setData] = useState<Obj | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [creating, setCreating] = useState(false);
  const load = useCallback(
    () =>
      monitorsData
        .list(org)
        .then((r) => {
          setData(r);
          setError(null);
        })
        .catch((e) => setError(errorText(e))),
    [org],
  );
  usePoll(load, 10000, [org]);
  useMonitorEvents(org, load);
  const monitors: Obj[] = Array.isArray(data?.monitors) ? data!.monitors : [];
  return (
    <div class="page" data-testid="monitors-page">
      <h1>Monitors</h1>
      <ErrorBox error={error} />
      {data && (
        <p class="muted" role="status" data-testid="monitors-down">
          {monitors.length} monitors, {data.down ?? 0} down
        </p>
      )}
      <Section
        title="Monitors"
        actions={
          role.canChange && (
            <button type="button" class="primary" data-testid="new-monitor" aria-expanded={creating} onClick={() => setCreating(!creating)}>
              New monitor
            </button>
          )
        }
      >
        {creating && role.canChange && (
          <MonitorForm
            initial={null}
            label="Create monitor"
            testid="create-monitor"
            run={async (args) => {
              const r = await monitorsData.create(org, args);
              setCreating(false);
              await load();
              navigate(monitorPath(org, r.name));
            }}
          />
        )}
        {data === null && !error ? (
          <p class="muted">Loading…</p>
        ) : (
          <Table
            label="Monitors"
            testid="monitor-table"
            rows={monitors}
            rowKey={(m) => m.name}
            rowTestid={(m) => `monitor-${m.name}`}
            empty="No monitors yet."
            columns={[
              { label: "Monitor", head: true, cell: (m) => <a href={monitorPath(org, m.name)}>{m.name}</a> },
              { label: "State", cell: (m) => <StateGlyph state={statusOf(m)} testid={`state-${m.name}`} /> },
              { label: "Uptime", cell: (m) => <Uptimes m={m} /> },
              { label: "Last 24 hours", cell: (m) => <UptimeBars bars={hourBars(m)} label={`${m.name} hourly uptime`} testid={`bar-${m.name}`} /> },
              { label: "Target", wide: true, cell: (m) => <span class="mono">{String(m.target ?? "")}</span> },
              { label: "Last check", wide: true, cell: (m) => ago(m.last?.at ? m.last.at / 1000 : null) },
            ]}
          />
        )}
      </Section>
      {Array.isArray(data?.incidents) && data!.incidents.length > 0 && (
        <Section title="Recent incidents">
          <Incidents rows={data!.incidents} org={org} />
        </Section>
      )}
      {data?.settings && role.canAdmin && (
        <Section title="Monitoring settings">
          <Settings org={org} settings={data.settings} onSaved={(s) => setData((d) => (d ? { ...d, settings: s } : d))} />
        </Section>
      )}
    </div>
  );
}

function Incidents({ rows, org }: { rows: Obj[]; org: string }) {
  return (
    <Table
      label="Incidents"
      testid="incidents"
      rows={rows}
      rowKey={(i) => String(i.id)}
      columns={[
        { label: "Monitor", head: true, cell: (i) => <a href={monitorPath(org, i.monitor)}>{i.monitor}</a> },
        { label: "Started", cell: (i) => when(i.started / 1000) },
        { label: "Lasted", cell: (i) => (i.ended ? `${Math.round(i.duration_ms / 1000)} s` : "ongoing") },
        { label: "Error", wide: true, cell: (i) => i.error ?? "" },
      ]}
    />
  );
}

type Range = NonNullable<ToolArgs<"monitor_checks">["range"]>;
const RANGES: Record<string, number> = { "1h": 3600e3, "24h": 86400e3, "7d": 7 * 86400e3, "30d": 30 * 86400e3 };

// The chart's points: the hourly-or-wider buckets where raw checks are
// not at hand, the raw checks from the oldest one returned on.
export function pointsOf(history: Obj | null): Point[] {
  if (!history) return [];
  const raw: Obj[] = Array.isArray(history.checks) ? [...history.checks].reverse() : [];
  const first = raw.length ? raw[0].at : Infinity;
  const pts: Point[] = [];
  for (const b of Array.isArray(history.buckets) ? history.buckets : []) {
    if (b.at + (history.step_ms ?? 0) > first || !b.checks) continue;
    pts.push({ at: b.at, ms: b.p50 ?? null, failed: b.ok < b.checks, checks: b.checks });
  }
  for (const c of raw) pts.push({ at: c.at, ms: c.ok && c.latency_ms !== undefined ? c.latency_ms : null, failed: !c.ok && !c.pending });
  return pts;
}

function Chart({ org, name, last }: { org: string; name: string; last: number | null }) {
  const [range, setRange] = useState<Range>("24h");
  const [history, setHistory] = useState<Obj | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    let gone = false;
    monitorsData
      .checks(org, { name, range, limit: 500 })
      .then((r) => {
        if (gone) return;
        setHistory(r);
        setError(null);
      })
      .catch((e) => !gone && setError(errorText(e)));
    return () => {
      gone = true;
    };
  }, [org, name, range, last]);
  const now = Date.now();
  const points = useMemo(() => pointsOf(history), [history]);
  // The chart says the range of the answer it draws, not the one picked
  // while that one's answer is on its way.
  const shown = typeof history?.range === "string" && RANGES[history.range] ? history.range : range;
  return (
    <Section
      title="Response time"
      actions={
        <div class="range-pick" role="group" aria-label="Range">
          {(Object.keys(RANGES) as Range[]).map((r) => (
            <button type="button" key={r} aria-pressed={range === r} onClick={() => setRange(r)} data-testid={`range-${r}`}>
              {r}
            </button>
          ))}
        </div>
      }
    >
      <ErrorBox error={error} />
      {history && (
        <>
          <ResponseChart points={points} from={now - RANGES[shown]} to={now} label={`Response time over ${shown}`} testid="response-chart" />
          <p class="muted">Uptime over {shown}: {pct(history.uptime)}</p>
          {shown !== range && !error && (
            <p class="muted small" role="status">
              Reading {range}…
            </p>
          )}
        </>
      )}
    </Section>
  );
}

export function MonitorPage({ org, id }: { org: string; id: string }) {
  const role = useRole();
  const [m, setM] = useState<Obj | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [editing, setEditing] = useState(false);
  const [actionError, setActionError] = useState<string | null>(null);
  const load = useCallback(
    () =>
      monitorsData
        .get(org, { name: id })
        .then((r) => {
          setM(r);
          setError(null);
        })
        .catch((e) => setError(errorText(e))),
    [org, id],
  );
  usePoll(load, 5000, [org, id]);
  useMonitorEvents(org, load);
  const checks: Obj[] = Array.isArray(m?.checks) ? m!.checks : [];
  return (
    <div class="page" data-testid="monitor-page">
      <p>
        <a href={`/orgs/${encodeURIComponent(org)}/monitors`}>Monitors</a>
      </p>
      <h1>{id}</h1>
      <ErrorBox error={error} />
      {m && (
        <>
          <div class="monitor-head">
            <StateGlyph state={statusOf(m)} testid="monitor-state" />
            <span class="muted"> since {ago(m.since ? m.since / 1000 : null)}</span>
            <p class="mono">{String(m.target ?? "")}</p>
            <p>
              Uptime: <Uptimes m={m} />
            </p>
            <p class="muted">
              Response time (24 h): median {msText(m.latency?.p50)}, 95th percentile {msText(m.latency?.p95)}
            </p>
            {m.incident && (
              <p class="error" role="status">
                Down since {when(m.incident.started / 1000)}: {m.incident.error ?? ""}
              </p>
            )}
            {m.last?.error && <p class="muted">Last check: {m.last.error}</p>}
          </div>
          {role.canChange && (
            <div class="actions">
              {m.status === "paused" ? (
                <ActionButton label="Resume" testid="resume" onError={setActionError} run={async () => setM(await monitorsData.resume(org, { name: id }))} />
              ) : (
                <ActionButton label="Pause" testid="pause" onError={setActionError} run={async () => setM(await monitorsData.pause(org, { name: id }))} />
              )}
              <button type="button" data-testid="edit-monitor" aria-expanded={editing} onClick={() => setEditing(!editing)}>
                Edit
              </button>
              <ConfirmByTyping
                label="Delete"
                title={`Delete monitor ${id}`}
                word={id}
                action="Delete monitor"
                testid="delete-monitor"
                run={async () => {
                  await monitorsData.remove(org, { name: id });
                  navigate(`/orgs/${encodeURIComponent(org)}/monitors`);
                }}
              >
                <p>Its history goes with it.</p>
              </ConfirmByTyping>
            </div>
          )}
          <ErrorBox error={actionError} />
          {editing && role.canChange && (
            <Section title="Change monitor">
              <MonitorForm
                initial={m}
                label="Save"
                testid="edit-form"
                run={async (args) => {
                  setM(await monitorsData.update(org, args));
                  setEditing(false);
                }}
              />
            </Section>
          )}
          <Section title="Last 90 checks">
            <LastChecks org={org} name={id} last={m.last?.at ?? null} />
          </Section>
          <Chart org={org} name={id} last={m.last?.at ?? null} />
          <Section title="Incidents">
            <Incidents rows={Array.isArray(m.incidents) ? m.incidents : []} org={org} />
          </Section>
          <Section title="Recent checks">
            <Table
              label="Recent checks"
              testid="checks"
              rows={checks}
              rowKey={(c) => String(c.at)}
              columns={[
                { label: "At", head: true, cell: (c) => ago(c.at / 1000) },
                { label: "Result", cell: (c) => <StateGlyph state={c.ok ? "up" : c.pending ? "pending" : "failed"} /> },
                { label: "Time", num: true, cell: (c) => (c.latency_ms !== undefined ? msText(c.latency_ms) : "—") },
                { label: "HTTP", num: true, wide: true, cell: (c) => c.status ?? "—" },
                { label: "Error", wide: true, cell: (c) => c.error ?? "" },
              ]}
            />
          </Section>
        </>
      )}
    </div>
  );
}
