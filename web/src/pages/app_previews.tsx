// A git app's previews, one per open pull request: its branch, commit,
// address and state, live from the event stream; a preview opened shows
// its deployments' logs and can be redeployed or deleted.
import { useCallback, useState } from "preact/hooks";
import type { Obj } from "../api";
import { useEvents, type DaemonEvent } from "../events";
import { usePoll, useThrottle } from "../live";
import { toast } from "../toast";
import { ActionButton, ErrorBox, Section, StateGlyph, Table, ago, errorText, when } from "../ui";
import { useRole } from "../use_role";
import { RunLog, useOnce } from "./run_log";
import type { AppTabProps } from "./app_tab";
import * as previews from "../data/previews";

const short = (sha: unknown) => (typeof sha === "string" && sha ? sha.slice(0, 12) : "—");

function PreviewDetail({ org, name, number, canChange, changed, seen }: { org: string; name: string; number: number; canChange: boolean; changed: (gone?: boolean) => void; seen: (status: string) => void }) {
  const [p, setP] = useState<Obj | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [open, setOpen] = useState<number | null>(null);
  const [n, setN] = useState(0);
  const busy = p ? ["queued", "building", "deploying", "removing", "new"].includes(String(p.status)) : true;
  usePoll(
    () =>
      previews
        .get(org, { name, number })
        .then((r: Obj) => {
          setP(r);
          setError(null);
          seen(String(r?.status ?? ""));
          const first = r?.deployments?.[0]?.id;
          setOpen((o) => (o === null && first ? Number(first) : o));
        })
        .catch((e) => setError(errorText(e))),
    busy ? 2000 : 15000,
    [org, name, number, n, busy],
  );
  const del = useOnce(async () => {
    await previews.remove(org, { name, number });
    toast(`Preview of #${number} is being removed`);
    changed(true);
  });
  if (error && !p) return <ErrorBox error={error} />;
  if (!p) return <p class="loading">Loading…</p>;
  const deps: Obj[] = p.deployments ?? [];
  return (
    <Section title={`Preview of pull request #${number}`}>
      <dl class="facts" data-testid="preview-detail">
        <dt>Title</dt>
        <dd>{String(p.title || "—")}</dd>
        <dt>Branch</dt>
        <dd>{`${p.head_ref || "—"} into ${p.base_ref || "—"}${p.fork ? ` (from the fork ${p.fork})` : ""}`}</dd>
        <dt>Commit</dt>
        <dd>
          <code>{short(p.head_sha ?? p.sha)}</code>
        </dd>
        <dt>State</dt>
        <dd>
          <StateGlyph state={String(p.status)} />
        </dd>
        <dt>Address</dt>
        <dd>{p.url ? <a href={String(p.url)} rel="noopener noreferrer" target="_blank">{String(p.url)}</a> : "—"}</dd>
        <dt>Stack</dt>
        <dd>{String(p.stack ?? "—")}</dd>
      </dl>
      <ErrorBox error={error} />
      {canChange && (
        <div class="actions">
          <ActionButton
            label="Redeploy"
            testid="preview-redeploy"
            busyLabel="Queueing…"
            run={async () => {
              const r: Obj = await previews.redeploy(org, { name, number });
              toast(`Preview of #${number} redeploying${r?.deployment?.id ? ` (deployment #${r.deployment.id})` : ""}`);
              if (r?.deployment?.id) setOpen(Number(r.deployment.id));
              setN((k) => k + 1);
            }}
          />
          <ActionButton label="Delete the preview" danger testid="preview-delete" busyLabel="Deleting…" confirm={`Remove the preview of pull request #${number} with its service, volumes and images?`} run={del} />
        </div>
      )}
      <h3>Deployments</h3>
      <Table
        label={`Deployments of the preview of #${number}, newest first`}
        testid="preview-deployments"
        rows={deps}
        rowKey={(d) => String(d.id)}
        empty="No deployments yet."
        columns={[
          {
            label: "Deployment",
            head: true,
            cell: (d) => (
              <button type="button" class="link" aria-pressed={open === d.id} onClick={() => setOpen(open === d.id ? null : Number(d.id))} data-testid={`preview-deployment-open-${d.id}`}>
                {`#${d.id}`}
              </button>
            ),
          },
          { label: "Trigger", wide: true, cell: (d) => `${d.trigger ?? ""}${d.actor ? ` by ${d.actor}` : ""}` },
          { label: "When", cell: (d) => when(d.created_at) },
          { label: "Outcome", cell: (d) => <StateGlyph state={String(d.status)} /> },
        ]}
      />
      {open !== null && (
        <>
          <h3>{`Log of deployment #${open}`}</h3>
          <RunLog
            key={open}
            label={`Log of preview deployment ${open}`}
            testid="preview-log"
            fetch={async (offset) => {
              const r: Obj = await previews.log(org, { name, number, deployment: open, offset });
              return { text: String(r?.log ?? ""), offset: Number(r?.offset ?? offset), finished: r?.finished === true };
            }}
            onFinished={() => setN((k) => k + 1)}
          />
        </>
      )}
    </Section>
  );
}

export function PreviewsTab({ org, name, app }: AppTabProps) {
  const role = useRole();
  const [list, setList] = useState<Obj[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [open, setOpen] = useState<number | null>(null);
  const load = useCallback(
    () =>
      previews
        .list(org, { name })
        .then((r: Obj) => (setList(r?.previews ?? []), setError(null)))
        .catch((e) => setError(errorText(e))),
    [org, name],
  );
  usePoll(load, 10000, [org, name]);
  const soon = useThrottle(load, 1000);
  // A preview's stack is the app's with the pull request's number: any event
  // of a stack of this app's (or of the app itself) may be one of them.
  useEvents(useCallback((b: DaemonEvent[]) => b.some((e) => (e.stack ?? "").includes(name) || (e.kind ?? "").startsWith("preview")) && soon(), [name]));
  const enabled = app?.previews?.enabled === true;
  return (
    <div data-testid="previews-tab">
      {!enabled && <p class="note">{`Previews are off for ${name}: they are turned on in its previews settings.`}</p>}
      <ErrorBox error={error} />
      {!list && !error && <p class="loading">Loading…</p>}
      {list && (
        <Table
          label={`Previews of ${name}`}
          testid="previews"
          rows={list}
          rowKey={(p) => String(p.number)}
          rowTestid={(p) => `preview-${p.number}`}
          empty="No open pull request has a preview."
          columns={[
            {
              label: "Pull request",
              head: true,
              cell: (p) => (
                <button type="button" class="link" aria-pressed={open === p.number} onClick={() => setOpen(open === p.number ? null : Number(p.number))} data-testid={`preview-open-${p.number}`}>
                  {`#${p.number}${p.title ? ` ${p.title}` : ""}`}
                </button>
              ),
            },
            { label: "Branch", cell: (p) => String(p.head_ref || "—") },
            { label: "Commit", wide: true, cell: (p) => <code>{short(p.head_sha ?? p.sha)}</code> },
            { label: "Address", cell: (p) => (p.url ? <a href={String(p.url)} rel="noopener noreferrer" target="_blank">{String(p.url)}</a> : "—") },
            { label: "State", cell: (p) => <StateGlyph state={String(p.status)} testid={`preview-state-${p.number}`} /> },
            { label: "Updated", wide: true, cell: (p) => ago(p.updated_at) },
          ]}
        />
      )}
      {open !== null && (
        <PreviewDetail
          key={open}
          org={org}
          name={name}
          number={open}
          canChange={role.canChange}
          changed={(gone) => {
            if (gone) setOpen(null);
            load();
          }}
          // The list catches up when the opened preview's state moved on.
          seen={(status) => {
            const row = list?.find((p) => p.number === open);
            if (row && row.status !== status) soon();
          }}
        />
      )}
    </div>
  );
}
