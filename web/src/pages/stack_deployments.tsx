// A stack's deployments, newest first; one opened shows what it changed in
// the compose text, its environment and log, and can be deployed again.
import { useCallback, useState } from "preact/hooks";
import * as stacks from "../data/stacks";
import { DiffView, diffLines } from "../diff";
import { stackKey, useEvents, type DaemonEvent } from "../events";
import { usePoll, useThrottle } from "../live";
import { splitLines } from "../log_view";
import type { Deployment, StackStatus } from "../stack_util";
import { toast } from "../toast";
import { ActionButton, ErrorBox, Section, StateGlyph, Table, ago, errorText, when } from "../ui";

type Detail = Deployment & {
  finished: boolean;
  source: string;
  env: string;
  domains: Record<string, unknown[]>;
  log: string;
  failed_attempts: Record<string, { instance: string; reason: string; output: string }>;
};

function DeploymentDetail({ org, name, id, older, canChange, onRolledBack }: { org: string; name: string; id: number; older: number | null; canChange: boolean; onRolledBack: () => void }) {
  const [d, setD] = useState<Detail | null>(null);
  const [before, setBefore] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  usePoll(
    async () => {
      try {
        const r: Detail = await stacks.deployment(org, name, id);
        setD(r);
        setError(null);
        if (older !== null && before === null) {
          try {
            const p: Detail = await stacks.deployment(org, name, older);
            setBefore(p.source ?? "");
          } catch {
            setBefore("");
          }
        } else if (older === null) setBefore("");
      } catch (e) {
        setError(errorText(e));
      }
    },
    d && d.finished ? 0 : 2000,
    [id, older, d?.finished],
  );
  if (error) return <ErrorBox error={error} />;
  if (!d) return <p class="loading">Loading…</p>;
  const diff = before === null ? null : diffLines(splitLines(before), splitLines(d.source ?? ""));
  const failures = Object.entries(d.failed_attempts || {});
  return (
    <Section title={`Deployment #${d.id}`}>
      <dl class="facts" data-testid="deployment-detail">
        <dt>Action</dt>
        <dd>{`${d.action}${d.rollback_of ? ` of #${d.rollback_of}` : ""}`}</dd>
        <dt>By</dt>
        <dd>{`${d.actor} (${d.trigger})`}</dd>
        <dt>Outcome</dt>
        <dd>
          <StateGlyph state={d.status} />
          {d.error ? ` ${d.error}` : ""}
        </dd>
        <dt>Started</dt>
        <dd>{when(d.started_at ?? d.created_at)}</dd>
        <dt>Finished</dt>
        <dd>{d.finished_at ? when(d.finished_at) : "still running"}</dd>
        <dt>Services</dt>
        <dd>{(d.services || []).join(", ") || "—"}</dd>
      </dl>
      {canChange && (
        <div class="actions">
          <ActionButton
            label="Roll back to this"
            testid="rollback-to"
            confirm={`Deploy the compose file of deployment #${d.id} again, with the stack's environment as it is now?`}
            run={async () => {
              const r = await stacks.rollback(org, name, d.id);
              toast(`${name} rolled back to deployment #${d.id}${r?.deployment?.id ? ` (now #${r.deployment.id})` : ""}`);
              onRolledBack();
            }}
          />
        </div>
      )}
      <h3>{older !== null ? `Compose changes since #${older}` : "Compose text"}</h3>
      {diff === null ? <p class="loading">Loading…</p> : <DiffView lines={diff} label={`Changes of deployment ${d.id}`} testid="deployment-diff" />}
      {d.env && (
        <>
          <h3>Environment at the time</h3>
          <pre>{d.env}</pre>
        </>
      )}
      <h3>Log</h3>
      <pre data-testid="deployment-log">{d.log || "(no events)"}</pre>
      {failures.map(([svc, f]) => (
        <details key={svc} class="failed">
          <summary>{`${svc}: ${f.instance} failed to come up: ${f.reason}`}</summary>
          <pre>{f.output}</pre>
        </details>
      ))}
    </Section>
  );
}

export function StackDeployments({ org, name, status, canChange, reload }: { org: string; name: string; status: StackStatus | null; canChange: boolean; reload: () => void }) {
  const [list, setList] = useState<{ current: number | null; deployments: Deployment[] } | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [open, setOpen] = useState<number | null>(null);
  const load = useCallback(
    () =>
      stacks
        .deployments(org, name, 30)
        .then((r) => (setList(r), setError(null)))
        .catch((e) => setError(errorText(e))),
    [org, name],
  );
  usePoll(load, 10000, [org, name]);
  const soon = useThrottle(load, 1500);
  const key = stackKey(org, name);
  useEvents(useCallback((b: DaemonEvent[]) => b.some((e) => e.stack === key) && soon(), [key]));
  const rows = list?.deployments ?? [];
  const olderOf = (id: number) => {
    const i = rows.findIndex((r) => r.id === id);
    return i >= 0 && i + 1 < rows.length ? rows[i + 1].id : null;
  };
  return (
    <div data-testid="stack-deployments">
      {canChange && status?.has_previous && (
        <div class="actions">
          <ActionButton
            label="Roll back to the previous definition"
            testid="rollback-previous"
            confirm={`Go back to the definition ${name} ran before its last deploy (a second roll back undoes the first)?`}
            run={async () => {
              const r = await stacks.rollback(org, name);
              toast(`${name} rolled back${r?.deployment?.id ? ` (deployment #${r.deployment.id})` : ""}`);
              load();
              reload();
            }}
          />
        </div>
      )}
      <ErrorBox error={error} />
      {!list && !error && <p class="loading">Loading…</p>}
      {list && (
        <Table
          label="Deployments, newest first"
          testid="deployments"
          rows={rows}
          rowKey={(d) => String(d.id)}
          rowTestid={(d) => `deployment-${d.id}`}
          empty="No deployments recorded."
          columns={[
            {
              label: "Revision",
              head: true,
              cell: (d) => (
                <button type="button" class="link" aria-pressed={open === d.id} onClick={() => setOpen(open === d.id ? null : d.id)} data-testid={`open-${d.id}`}>
                  {`#${d.id}${d.id === list.current ? " (current)" : ""}`}
                </button>
              ),
            },
            { label: "Action", cell: (d) => `${d.action}${d.rollback_of ? ` of #${d.rollback_of}` : ""}` },
            { label: "By", wide: true, cell: (d) => d.actor },
            { label: "When", cell: (d) => ago(d.created_at) },
            { label: "Outcome", cell: (d) => <StateGlyph state={d.status} /> },
            { label: "Changes", wide: true, cell: (d) => (d.services || []).join(", ") || "—" },
          ]}
        />
      )}
      {open !== null && (
        <DeploymentDetail
          key={open}
          org={org}
          name={name}
          id={open}
          older={olderOf(open)}
          canChange={canChange}
          onRolledBack={() => {
            load();
            reload();
          }}
        />
      )}
    </div>
  );
}
