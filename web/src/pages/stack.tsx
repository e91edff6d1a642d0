// One compose stack: its services and replicas as they run, the rollout in
// progress, its events live, the actions on it, and its tabs (logs,
// deployments, configuration, environment, domains, terminal), each tab
// loaded when opened.
import { useCallback, useState } from "preact/hooks";
import { ApiError } from "../api";
import * as stacks from "../data/stacks";
import { useRunning } from "../calls";
import { ConfirmByTyping } from "../dialog";
import { stackKey, useEventFeed, useEvents, type DaemonEvent } from "../events";
import { Lazy, type Loader } from "../lazy";
import { usePoll, useThrottle } from "../live";
import { navigate } from "../router";
import { replicaCounts, stackPath, stackState, type Service, type StackStatus } from "../stack_util";
import { toast } from "../toast";
import { ActionButton, Empty, ErrorBox, Section, StateGlyph, SubNav, Table, ago, errorText, memo, when } from "../ui";
import { useRole } from "../use_role";
import { EventFeed } from "./event_feed";

const TABS: { tab: string; text: string; load?: Loader; name?: string }[] = [
  { tab: "services", text: "Services" },
  { tab: "logs", text: "Logs", load: () => import("./stack_logs"), name: "StackLogs" },
  { tab: "deployments", text: "Deployments", load: () => import("./stack_deployments"), name: "StackDeployments" },
  { tab: "configuration", text: "Configuration", load: () => import("./stack_config"), name: "StackConfig" },
  { tab: "environment", text: "Environment", load: () => import("./stack_config"), name: "StackEnv" },
  { tab: "domains", text: "Domains", load: () => import("./stack_domains"), name: "StackDomains" },
  { tab: "terminal", text: "Terminal", load: () => import("./stack_terminal"), name: "StackTerminal" },
];

function Rollout({ svc }: { svc: Service }) {
  const r = svc.rollout;
  if (!r) return null;
  const moving = (r.slots || []).filter((s) => s.new_state !== "running" || s.old);
  return (
    <div class="rollout" data-testid={`rollout-${svc.service}`}>
      <label>
        {`Rolling out rev ${r.to_rev}: ${r.done} of ${r.total} slot${r.total === 1 ? "" : "s"} done (${r.order}${r.parallelism > 1 ? `, ${r.parallelism} at a time` : ""})`}
        <progress max={Math.max(r.total, 1)} value={r.done} />
      </label>
      {moving.length > 0 && (
        <ul class="rows small">
          {moving.map((s) => (
            <li key={s.slot}>
              {`Slot ${s.slot}: `}
              {s.old ? `replacing ${s.old}${s.old_rev ? ` (rev ${s.old_rev}${s.old_state ? `, ${s.old_state}` : ""})` : ""}` : "new replica"}
              {s.new ? ` with ${s.new}${s.new_state ? ` (${s.new_state})` : ""}` : ""}
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}

function ScaleForm({ org, name, svc }: { org: string; name: string; svc: Service }) {
  const [n, setN] = useState(String(svc.replicas));
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const id = `scale-${svc.service}`;
  return (
    <form
      class="form inline compact"
      data-testid={`scale-${svc.service}`}
      onSubmit={async (e) => {
        e.preventDefault();
        const replicas = Number(n);
        if (!Number.isInteger(replicas) || replicas < 0) {
          setError("a replica count is a whole number, 0 or more");
          return;
        }
        setBusy(true);
        setError(null);
        try {
          await stacks.scale(org, name, svc.service, replicas);
          toast(`${svc.service} scaled to ${replicas}`);
        } catch (err) {
          setError(errorText(err));
        } finally {
          setBusy(false);
        }
      }}
    >
      <div class="field narrow-field">
        <label for={id}>{`Replicas of ${svc.service}`}</label>
        <input id={id} type="number" min={0} max={100} value={n} onInput={(e) => setN((e.currentTarget as HTMLInputElement).value)} />
      </div>
      <button type="submit" disabled={busy} aria-busy={busy}>
        {busy ? "Scaling…" : "Scale"}
      </button>
      <ErrorBox error={error} />
    </form>
  );
}

function ServiceCard({ org, name, svc, canChange }: { org: string; name: string; svc: Service; canChange: boolean }) {
  const hid = `svc-${svc.service}`;
  const ports = (svc.ports || []).map((p) => `${p.listen} → ${p.target}`).join(", ");
  return (
    <section class="card service" aria-labelledby={hid} data-testid={`service-${svc.service}`}>
      <div class="card-head">
        <h3 id={hid}>{svc.service}</h3>
        <StateGlyph state={svc.state} testid={`state-${svc.service}`} />
        <span class="muted">{`rev ${svc.rev} · ${svc.image}`}</span>
        <span data-testid={`ready-${svc.service}`}>{`${svc.healthy}/${svc.replicas} ready`}</span>
      </div>
      {svc.message && <p class="note">{svc.message}</p>}
      <Rollout svc={svc} />
      <Table
        label={`Replicas of ${svc.service}`}
        testid={`replicas-${svc.service}`}
        rows={[...(svc.instances || [])].sort((a, b) => a.slot - b.slot)}
        rowKey={(i) => i.name}
        rowTestid={(i) => `replica-${i.name}`}
        empty="No replicas."
        columns={[
          { label: "Replica", head: true, cell: (i) => <a href={`/orgs/${encodeURIComponent(org)}/instances/${encodeURIComponent(i.name)}`}>{i.name}</a> },
          { label: "State", cell: (i) => <StateGlyph state={i.status} /> },
          { label: "Health", cell: (i) => `${i.health}${i.in_rotation ? "" : " (out of rotation)"}` },
          { label: "Revision", wide: true, cell: (i) => i.rev },
          { label: "Address", wide: true, cell: (i) => i.ip ?? "—" },
          { label: "Ports", wide: true, cell: () => ports || "—" },
          { label: "Restarts", num: true, cell: (i) => String(i.restarts) },
        ]}
      />
      {svc.last_failed_attempt && (
        <details class="failed">
          <summary>{`Last failed replica ${svc.last_failed_attempt.instance}: ${svc.last_failed_attempt.reason}`}</summary>
          <pre>{svc.last_failed_attempt.output}</pre>
          {svc.last_failed_attempt.output_note && <p class="muted">{svc.last_failed_attempt.output_note}</p>}
        </details>
      )}
      {canChange && (
        <div class="actions" role="group" aria-label={`Actions on ${svc.service}`}>
          <ScaleForm key={svc.replicas} org={org} name={name} svc={svc} />
          <ActionButton
            label="Redeploy"
            ariaLabel={`Redeploy ${svc.service}`}
            testid={`redeploy-${svc.service}`}
            confirm={`Replace every replica of ${svc.service}, one after another?`}
            run={async () => {
              await stacks.redeploy(org, name, svc.service);
              toast(`${svc.service} is being redeployed`);
            }}
          />
        </div>
      )}
    </section>
  );
}

// The stack's events, live; a part of its own, so a new event redraws the
// feed and not the services.
const StackEvents = memo(function StackEvents({ org, name }: { org: string; name: string }) {
  const [paused, setPaused] = useState(false);
  const key = stackKey(org, name);
  const feed = useEventFeed((e) => e.stack === key, [key], paused);
  return (
    <Section
      title="Events of this stack"
      actions={
        <button type="button" aria-pressed={paused} onClick={() => setPaused(!paused)} data-testid="stack-feed-pause">
          {paused ? `Resume${feed.held ? ` (${feed.held} new)` : ""}` : "Pause"}
        </button>
      }
    >
      {feed.events.length === 0 ? <Empty>No events since this page opened.</Empty> : <EventFeed org={org} events={feed.events} hideStack testid="stack-events" />}
    </Section>
  );
});

function Services({ org, name, status, canChange }: { org: string; name: string; status: StackStatus; canChange: boolean }) {
  return (
    <>
      <div class="services">
        {status.services.length === 0 && <Empty>This stack has no services.</Empty>}
        {status.services.map((s) => (
          <ServiceCard key={s.service} org={org} name={name} svc={s} canChange={canChange} />
        ))}
      </div>
      <StackEvents org={org} name={name} />
    </>
  );
}

export function StackPage({ org, name, tab }: { org: string; name: string; tab: string }) {
  const role = useRole();
  const key = stackKey(org, name);
  const [status, setStatus] = useState<StackStatus | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [missing, setMissing] = useState(false);
  const running = useRunning(key);
  const load = useCallback(
    () =>
      stacks
        .status(org, name)
        .then((r: StackStatus) => {
          setStatus(r);
          setMissing(false);
          setError(null);
        })
        .catch((e) => {
          if (e instanceof ApiError && e.code === "not_found") setMissing(true);
          setError(errorText(e));
        }),
    [org, name],
  );
  usePoll(load, 5000, [org, name]);
  const soon = useThrottle(load, 700);
  useEvents(
    useCallback(
      (batch: DaemonEvent[]) => {
        if (batch.some((e) => e.stack === key)) soon();
      },
      [key],
    ),
  );
  const current = TABS.find((t) => t.tab === tab) ?? TABS[0];
  const counts = status ? replicaCounts(status) : null;
  if (missing && !status && !running)
    return (
      <div class="page">
        <h1>{name}</h1>
        <ErrorBox error={error} />
        <a href={`/orgs/${encodeURIComponent(org)}/stacks`}>Back to the stacks</a>
      </div>
    );
  return (
    <div class="page" data-testid="stack-page">
      <p class="crumbs">
        <a href={`/orgs/${encodeURIComponent(org)}/stacks`}>Stacks</a> /
      </p>
      <div class="page-head">
        <h1>{name}</h1>
        {status && <StateGlyph state={stackState(status)} testid="stack-state" />}
        {counts && <span data-testid="stack-replicas">{`${counts.ready}/${counts.desired} replicas ready`}</span>}
      </div>
      {status && (
        <p class="muted">
          {`Deployed ${ago(status.deployed_at)} by ${status.deployed_by}`}
          <span class="wide">{` (${when(status.deployed_at)})`}</span>
          {status.project && ` · project ${status.project}${status.environment ? `, ${status.environment}` : ""}`}
        </p>
      )}
      {running && (
        <p class="note" role="status" data-testid="long-call">
          {`${running.what} is running (started ${ago(running.since / 1000)}); its outcome will show here and in a note.`}
        </p>
      )}
      <ErrorBox error={status || running ? null : error} />
      {role.canChange && status && (
        <div class="actions" role="group" aria-label="Stack actions">
          <a class="button" href={stackPath(org, name, "/edit")} data-testid="edit-stack">
            Edit
          </a>
          {status.has_previous && (
            <ActionButton
              label="Roll back"
              testid="rollback"
              confirm={`Go back to the definition ${name} ran before its last deploy?`}
              run={async () => {
                const r = await stacks.rollback(org, name);
                toast(`${name} rolled back${r?.deployment?.id ? ` (deployment #${r.deployment.id})` : ""}`);
                load();
              }}
            />
          )}
          <ConfirmByTyping
            label="Remove"
            title={`Remove the stack ${name}`}
            word={name}
            action="Remove the stack"
            testid="remove-stack"
            run={async () => {
              const r = await stacks.remove(org, name);
              const gone: string[] = Array.isArray(r?.secrets_removed) ? r.secrets_removed : [];
              toast(`${name} removed${gone.length ? `, with its secrets ${gone.join(", ")}` : ""}`);
              navigate(`/orgs/${encodeURIComponent(org)}/stacks`);
            }}
          >
            <p>Every replica of every service stops and is deleted. Named volumes are kept.</p>
          </ConfirmByTyping>
        </div>
      )}
      <SubNav
        label="Stack sections"
        items={TABS.map((t) => ({
          href: stackPath(org, name, t.tab === "services" ? "" : `/${t.tab}`),
          text: t.text,
          current: t.tab === current.tab,
          testid: `tab-${t.tab}`,
        }))}
      />
      <div class="tab-body" data-testid={`tab-body-${current.tab}`}>
        {current.tab === "services" ? (
          status ? (
            <Services org={org} name={name} status={status} canChange={role.canChange} />
          ) : (
            !error && <p class="loading">Loading…</p>
          )
        ) : (
          <Lazy key={current.tab} load={current.load!} name={current.name!} props={{ org, name, status, canChange: role.canChange, canAdmin: role.canAdmin, reload: load }} />
        )}
      </div>
    </div>
  );
}
