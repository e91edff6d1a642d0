// The org's start page: the host's load, every stack and sandbox at a
// glance, the edge's state and what just happened.
import { useCallback, useState } from "preact/hooks";
import { Gauge, Sparkline } from "../charts";
import { eventOrg, useEventFeed, useEvents, type DaemonEvent } from "../events";
import { usePoll, useThrottle } from "../live";
import { replicaCounts, stackPath, stackState, type StackStatus } from "../stack_util";
import { Empty, ErrorBox, Section, StateGlyph, Table, ago, bytes, errorText, pct } from "../ui";
import { useRole } from "../use_role";
import { EventFeed } from "./event_feed";
import { IngressState } from "./ingress_state";
import * as servers from "../data/servers";
import * as overview from "../data/overview";
import * as metrics from "../data/metrics";
import * as ingressData from "../data/ingress";

type Host = {
  cpu_pct: number | null;
  cpu_history: number[];
  cpus: number;
  mem_total: number;
  mem_used: number;
  disk_total?: number;
  disk_used?: number;
  load1: number;
  hostname?: string;
  uptime_secs?: number;
};

type Sandbox = { name: string; status: string; kind: string; ip: string | null; cpu_pct: number | null; mem_bytes: number | null; labels?: Record<string, string> };

type Overview = { host: Host; stacks: StackStatus[]; sandboxes: Sandbox[]; events_seq: number; sampled_at: number; kyv: string };

function HostCard({ host, orgCpu, server }: { host: Host; orgCpu: (number | null)[] | null; server: any }) {
  return (
    <Section title="Host">
      <div class="gauges" data-testid="host-gauges">
        <Gauge label="CPU" value={host.cpu_pct} detail={`${host.cpus} cores, load ${host.load1?.toFixed?.(2) ?? "—"}`} testid="gauge-cpu" />
        <Gauge
          label="Memory"
          value={host.mem_used}
          max={host.mem_total}
          detail={`${bytes(host.mem_used)} of ${bytes(host.mem_total)}`}
          testid="gauge-memory"
        />
        {/* The host's disks, name and uptime are a platform admin's to see. */}
        {host.disk_total !== undefined && (
          <Gauge
            label="Disk"
            value={host.disk_used}
            max={host.disk_total}
            detail={`${bytes(host.disk_used)} of ${bytes(host.disk_total)}`}
            testid="gauge-disk"
          />
        )}
        <div class="history">
          <p class="history-label">Host CPU, last minutes</p>
          <Sparkline values={host.cpu_history || []} label="Host CPU in the last minutes" testid="host-cpu-sparkline" />
          <p class="history-label">The org's instances' CPU, last hour</p>
          {orgCpu === null ? (
            <span class="muted">…</span>
          ) : (
            <Sparkline values={orgCpu} label="CPU of the org's instances in the last hour, percent of one core" testid="org-cpu-sparkline" />
          )}
        </div>
      </div>
      {host.hostname !== undefined && (
        <p class="muted small">
          {host.hostname} · up {ago(Date.now() / 1000 - (host.uptime_secs || 0)).replace(" ago", "")}
          {server && ` · kyv ${String(server.kyv)} · incus ${String(server.incus ?? "unknown")}`}
        </p>
      )}
    </Section>
  );
}

function StacksCard({ org, stacks, canChange }: { org: string; stacks: StackStatus[]; canChange: boolean }) {
  return (
    <Section
      title="Stacks"
      actions={
        canChange && (
          <a class="button primary" href={`/orgs/${encodeURIComponent(org)}/stacks/new`} data-testid="new-stack">
            New stack
          </a>
        )
      }
    >
      <Table
        label="Stacks"
        testid="overview-stacks"
        rows={stacks}
        rowKey={(s) => s.name}
        rowTestid={(s) => `stack-${s.name}`}
        empty="No stacks yet."
        columns={[
          { label: "Stack", head: true, cell: (s) => <a href={stackPath(org, s.name)}>{s.name}</a> },
          { label: "State", cell: (s) => <StateGlyph state={stackState(s)} /> },
          {
            label: "Replicas",
            num: true,
            cell: (s) => {
              const c = replicaCounts(s);
              return <span data-testid="replicas">{`${c.ready}/${c.desired}`}</span>;
            },
          },
          { label: "Deployed", wide: true, cell: (s) => ago(s.deployed_at) },
        ]}
      />
    </Section>
  );
}

function SandboxesCard({ org, sandboxes }: { org: string; sandboxes: Sandbox[] }) {
  return (
    <Section title="Sandboxes" actions={<a href={`/orgs/${encodeURIComponent(org)}/sandboxes`}>All sandboxes</a>}>
      <Table
        label="Sandboxes"
        testid="overview-sandboxes"
        rows={sandboxes}
        rowKey={(s) => s.name}
        empty="No sandboxes."
        columns={[
          { label: "Sandbox", head: true, cell: (s) => <a href={`/orgs/${encodeURIComponent(org)}/sandboxes/${encodeURIComponent(s.name)}`}>{s.name}</a> },
          { label: "State", cell: (s) => <StateGlyph state={s.status} /> },
          { label: "Kind", wide: true, cell: (s) => s.kind },
          { label: "CPU", num: true, wide: true, cell: (s) => pct(s.cpu_pct) },
          { label: "Memory", num: true, wide: true, cell: (s) => bytes(s.mem_bytes) },
        ]}
      />
    </Section>
  );
}

export function Overview({ org }: { org: string }) {
  const role = useRole();
  const [data, setData] = useState<Overview | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [orgCpu, setOrgCpu] = useState<(number | null)[] | null>(null);
  const [ingress, setIngress] = useState<any>(null);
  const [server, setServer] = useState<any>(null);
  const [paused, setPaused] = useState(false);
  const load = useCallback(
    () =>
      overview
        .get(org)
        .then((r) => (setData(r), setError(null)))
        .catch((e) => setError(errorText(e))),
    [org],
  );
  usePoll(load, 5000, [org]);
  usePoll(
    () =>
      metrics
        .query(org, { metric: "cpu", aggregate: "sum", range: "1h" })
        .then((r) => {
          const pts: [number, number][] = r?.series?.[0]?.points ?? [];
          setOrgCpu(pts.map((p) => p[1]));
        })
        .catch(() => setOrgCpu([])),
    60000,
    [org],
  );
  usePoll(
    () =>
      ingressData
        .status(org)
        .then(setIngress)
        .catch((e: unknown) => setIngress({ enabled: false, message: errorText(e) })),
    30000,
    [org],
  );
  // The versions are a platform admin's view.
  usePoll(
    () => (role.platformAdmin ? servers.status().then(setServer).catch(() => setServer(null)) : undefined),
    0,
    [role.platformAdmin],
  );
  const soon = useThrottle(load, 1000);
  useEvents(
    useCallback(
      (batch: DaemonEvent[]) => {
        if (batch.some((e) => eventOrg(e) === org)) soon();
      },
      [org],
    ),
  );
  const feed = useEventFeed((e) => eventOrg(e) === org, [org], paused);
  const sandboxes = (data?.sandboxes ?? []).filter((s) => !s.labels || !s.labels["kyv.stack"]);
  return (
    <div class="page">
      <div class="page-head">
        <h1>{org}</h1>
      </div>
      <ErrorBox error={error} />
      {!data && !error && <p class="loading">Loading…</p>}
      {data && (
        <div class="grid">
          <HostCard host={data.host} orgCpu={orgCpu} server={server} />
          <StacksCard org={org} stacks={data.stacks} canChange={role.canChange} />
          <SandboxesCard org={org} sandboxes={sandboxes} />
          <Section title="Ingress">
            <IngressState status={ingress} org={org} />
          </Section>
        </div>
      )}
      <Section
        title="Events"
        actions={
          <button type="button" aria-pressed={paused} onClick={() => setPaused(!paused)} data-testid="feed-pause">
            {paused ? `Resume${feed.held ? ` (${feed.held} new)` : ""}` : "Pause"}
          </button>
        }
      >
        {feed.events.length === 0 ? <Empty>Nothing has happened yet.</Empty> : <EventFeed org={org} events={feed.events} testid="overview-events" />}
      </Section>
    </div>
  );
}
