// The host's load and metrics, for platform admins: host_monitor's last
// hour for a superadmin, the host's load now (as the overview gives a
// platform admin) for the others, and, per org, the instances' metrics
// over the last hour and day.
import { useEffect, useState } from "preact/hooks";
import type { Obj } from "../api";
import { Gauge, LineChart } from "../charts";
import type { Me } from "../session";
import { ErrorBox, Section, Select, bytes, errorText, pct } from "../ui";
import * as overview from "../data/overview";
import * as metrics from "../data/metrics";
import * as hostData from "../data/host";
import type { ToolArgs } from "../data/call";

type Pt = [number, number | null];

const num = (v: unknown): number | null => (typeof v === "number" && Number.isFinite(v) ? v : null);
const perSec = (v: number) => `${bytes(v)}/s`;

export function Host({ me }: { me: Me }) {
  const orgs: string[] = Array.isArray((me as Obj).memberships) ? (me as Obj).memberships.map((m: Obj) => String(m.org)) : [];
  return (
    <div class="page">
      <h1>Host</h1>
      {me.superadmin ? <Monitor /> : <HostNow />}
      <OrgMetrics orgs={orgs.length ? orgs : ["default"]} />
    </div>
  );
}

// The host's CPU, memory and (when the answer has it) disk.
function HostGauges({ host }: { host: Obj }) {
  return (
    <div class="gauges" data-testid="host-gauges">
      <Gauge label="CPU" value={num(host.cpu_pct)} detail={`${host.cpus ?? "?"} cores`} />
      <Gauge label="Memory" value={num(host.mem_used)} max={num(host.mem_total) ?? 0} detail={`${bytes(host.mem_used)} of ${bytes(host.mem_total)}`} />
      {host.disk_total !== undefined && (
        <Gauge label="Disk" value={num(host.disk_used)} max={num(host.disk_total) ?? 0} detail={`${bytes(host.disk_used)} of ${bytes(host.disk_total)}`} />
      )}
    </div>
  );
}

// The host's load as a platform admin may read it; its hour of history is
// a superadmin's.
function HostNow() {
  const [host, setHost] = useState<Obj | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    overview
      .platform()
      .then((r) => (setHost(r?.host ?? {}), setError(null)))
      .catch((e) => setError(errorText(e)));
  }, []);
  return (
    <Section title="This host, now">
      <ErrorBox error={error} />
      {host && (
        <HostGauges host={host} />
      )}
      <p class="muted" data-testid="host-history-note">
        The host's last hour of load is kept for superadmins: the daemon's unix socket, a superadmin token, or a listed tailnet or
        Access identity.
      </p>
    </Section>
  );
}

function Monitor() {
  const [m, setM] = useState<Obj | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    hostData
      .monitor({ range: 3600 })
      .then((r) => (setM(r), setError(null)))
      .catch((e) => setError(errorText(e)));
  }, []);
  const host: Obj = m?.host ?? {};
  const points: Obj[] = Array.isArray(m?.history?.points) ? m!.history.points : [];
  const series = (k: string): Pt[] => points.map((p) => [Number(p.t) > 1e12 ? Number(p.t) / 1000 : Number(p.t), num(p[k])]);
  return (
    <Section title="This host, the last hour">
      <ErrorBox error={error} />
      {m && (
        <>
          <HostGauges host={host} />
          <LineChart label="CPU" points={series("cpu")} format={(v) => pct(v)} testid="host-cpu" />
          <LineChart label="Memory used" points={series("mem_used")} format={bytes} testid="host-mem" />
          <LineChart label="Network in" points={series("net_rx")} format={perSec} testid="host-rx" />
          <LineChart label="Network out" points={series("net_tx")} format={perSec} testid="host-tx" />
        </>
      )}
    </Section>
  );
}

const METRICS: [ToolArgs<"metrics_query">["metric"], string, (v: number) => string][] = [
  ["cpu", "CPU (percent of one core)", (v) => pct(v)],
  ["memory", "Memory", bytes],
  ["net_rx", "Network in", perSec],
  ["net_tx", "Network out", perSec],
  ["disk_read", "Disk reads", perSec],
  ["disk_write", "Disk writes", perSec],
];

// Every series of an answer summed per time: the org's instances together.
function combined(r: Obj | null): Pt[] {
  const sum = new Map<number, number>();
  const walk = (v: unknown) => {
    if (!v || typeof v !== "object") return;
    if (Array.isArray(v)) {
      if (v.length && v.every((p) => Array.isArray(p) && p.length === 2 && typeof p[0] === "number")) {
        for (const [t, x] of v as [number, number | null][]) if (typeof x === "number") sum.set(t, (sum.get(t) ?? 0) + x);
        return;
      }
      v.forEach(walk);
      return;
    }
    Object.values(v as Obj).forEach(walk);
  };
  walk(r);
  return [...sum.entries()].sort((a, b) => a[0] - b[0]);
}

function OrgMetrics({ orgs }: { orgs: string[] }) {
  const [org, setOrg] = useState(orgs[0]);
  const [range, setRange] = useState("1h");
  const [got, setGot] = useState<Record<string, Obj | string>>({});
  useEffect(() => {
    let gone = false;
    setGot({});
    for (const [metric] of METRICS) {
      metrics
        .query(org, { metric, range, aggregate: "sum" })
        .then((r) => !gone && setGot((g) => ({ ...g, [metric]: r ?? {} })))
        .catch((e) => !gone && setGot((g) => ({ ...g, [metric]: errorText(e) })));
    }
    return () => {
      gone = true;
    };
  }, [org, range]);
  return (
    <Section title="An org's instances">
      <div class="form inline">
        <Select label="Org" name="metrics-org" value={org} options={orgs} onChange={setOrg} />
        <Select label="Over" name="metrics-range" value={range} options={["1h", "24h"]} onChange={setRange} />
      </div>
      {METRICS.map(([metric, label, format]) => {
        const r = got[metric];
        if (r === undefined) return <p key={metric} class="muted">{label}: loading…</p>;
        if (typeof r === "string") return <ErrorBox key={metric} error={`${label}: ${r}`} />;
        return <LineChart key={metric} label={label} points={combined(r)} format={format} testid={`metrics-${metric}`} />;
      })}
    </Section>
  );
}
