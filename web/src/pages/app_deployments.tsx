// An app's deployments, newest first, kept fresh by the events feed and a
// slow poll; one opened shows its log (git, build and rollout lines),
// followed while it runs. Deploy and roll back wait for their outcome and
// go on when the page is left.
import { useCallback, useEffect, useRef, useState } from "preact/hooks";
import { type Obj } from "../api";
import { runLong, useRunning } from "../calls";
import { stackKey, useEvents, type DaemonEvent } from "../events";
import { usePoll, useThrottle } from "../live";
import { LogBuffer, LogView } from "../log_view";
import { ActionButton, ErrorBox, Section, StateGlyph, Table, ago, duration, errorText, when } from "../ui";
import { useRole } from "../use_role";
import type { AppTabProps } from "./app_tab";
import * as apps from "../data/apps";

type Deployment = {
  id: number;
  trigger: string;
  by: string;
  status: string;
  rollback_of?: number;
  commit?: { sha: string; message: string };
  image?: string;
  digest?: string;
  error?: string;
  created_at: number;
  started_at?: number;
  finished_at?: number;
};

const FINAL = new Set(["done", "failed", "superseded", "cancelled"]);
// What one read asks for at most before drawing: a long log arrives in
// windows, read one after another.
const READS_PER_TICK = 8;

function trigger(d: Deployment): string {
  if (d.rollback_of) return `rollback to #${d.rollback_of}`;
  return d.trigger;
}

// One deployment's log from byte 0, read on from the last offset: a failed
// read (the daemon restarting, the network gone) is tried again from where
// it stopped, so nothing is read twice or lost. Lines are kept in a capped
// buffer and drawn by the windowed viewer.
function DeploymentLog({ org, name, id }: { org: string; name: string; id: number }) {
  const buf = useRef(new LogBuffer());
  const offset = useRef(0);
  const partial = useRef("");
  const [version, setVersion] = useState(0);
  const [record, setRecord] = useState<Deployment | null>(null);
  const [finished, setFinished] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [follow, setFollow] = useState(true);
  useEffect(() => {
    buf.current = new LogBuffer();
    offset.current = 0;
    partial.current = "";
    setFinished(false);
    setRecord(null);
  }, [id]);
  const read = async () => {
    if (finished) return;
    try {
      for (let i = 0; i < READS_PER_TICK; i++) {
        const r = await apps.deploymentLog(org, name, id, offset.current);
        const text = partial.current + String(r?.log ?? "");
        const cut = text.lastIndexOf("\n");
        const whole = cut < 0 ? "" : text.slice(0, cut);
        partial.current = cut < 0 ? text : text.slice(cut + 1);
        if (whole) buf.current.append(whole.split("\n").map((l) => (l.endsWith("\r") ? l.slice(0, -1) : l)));
        const moved = typeof r?.offset === "number" && r.offset > offset.current;
        if (typeof r?.offset === "number") offset.current = r.offset;
        setRecord(r?.deployment ?? null);
        setError(null);
        if (r?.finished) {
          if (partial.current) buf.current.append([partial.current]);
          partial.current = "";
          setFinished(true);
          break;
        }
        if (!moved) break;
      }
      setVersion(buf.current.version);
    } catch (e) {
      setError(`${errorText(e)} (reading on from where it stopped)`);
    }
  };
  usePoll(read, finished ? 0 : 1500, [id, finished]);
  const status = record?.status ?? "queued";
  return (
    <Section title={`Log of deployment #${id}`}>
      <p data-testid="log-status">
        <StateGlyph state={status} testid="log-state" />
        {record?.error && <span class="error-text">{` ${record.error}`}</span>}
        {finished ? " · complete" : " · following"}
      </p>
      <label class="check">
        <input type="checkbox" checked={follow} onChange={(e) => setFollow((e.currentTarget as HTMLInputElement).checked)} /> Keep the newest line in view
      </label>
      <ErrorBox error={error} />
      {buf.current.dropped > 0 && <p class="muted small">{`${buf.current.dropped} older lines dropped (4 MiB are kept).`}</p>}
      <LogView lines={buf.current.lines} bytes={buf.current.bytes} version={version} follow={follow} label={`Log of deployment ${id}`} testid="deployment-log" />
    </Section>
  );
}

export function DeploymentsTab({ org, name, app, reload }: AppTabProps) {
  const role = useRole();
  const key = `app:${org}/${name}`;
  const running = useRunning(key);
  const [list, setList] = useState<Deployment[] | null>(null);
  const [current, setCurrent] = useState<number | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [actionError, setActionError] = useState<string | null>(null);
  const [open, setOpen] = useState<number | null>(null);
  const [picked, setPicked] = useState(false);
  const load = useCallback(async () => {
    try {
      const r = await apps.deployments(org, name, 50);
      const ds: Deployment[] = Array.isArray(r?.deployments) ? r.deployments : [];
      setList(ds);
      setCurrent(typeof r?.current === "number" ? r.current : null);
      setError(null);
    } catch (e) {
      setError(errorText(e));
    }
  }, [org, name]);
  const live = list?.some((d) => !FINAL.has(d.status)) ?? false;
  usePoll(load, live || running ? 2000 : 10000, [org, name, live, !!running]);
  const soon = useThrottle(load, 500);
  const stack = app?.stack ? stackKey(org, app.stack) : "";
  useEvents(
    useCallback(
      (batch: DaemonEvent[]) => {
        if (batch.some((e) => e.stack === stack)) soon();
      },
      [stack],
    ),
  );
  // The newest running deployment opens by itself until one is picked.
  const newest = list?.[0];
  useEffect(() => {
    if (picked || !newest) return;
    if (!FINAL.has(newest.status) || open === null) setOpen(newest.id);
  }, [newest?.id, newest?.status, picked]);
  const deploying = useRef(false);
  const wait = (what: string, call: () => Promise<Obj>) =>
    runLong(key, what, call(), (r) => `${what}: deployment #${r?.deployment?.id ?? "?"} ${r?.deployment?.status ?? "finished"}`)
      .finally(() => {
        deploying.current = false;
      })
      .then(() => {
        load();
        reload();
      })
      .catch((e) => setActionError(errorText(e)));
  return (
    <div data-testid="app-deployments">
      <Section
        title="Deployments"
        actions={
          role.canChange && (
            <button
              type="button"
              class="primary"
              data-testid="deploy"
              disabled={!!running}
              aria-busy={!!running}
              onClick={() => {
                // A second click before the page redraws sends nothing.
                if (deploying.current) return;
                deploying.current = true;
                setActionError(null);
                setPicked(false);
                void wait(`Deploy of ${name}`, () => apps.deploy(org, name));
                window.setTimeout(load, 300);
              }}
            >
              {running ? "Deploying…" : "Deploy"}
            </button>
          )
        }
      >
        {running && (
          <p class="note" role="status" data-testid="deploy-progress">
            {`${running.what} is running (started ${ago(running.since / 1000)}); it goes on if you leave this page.`}
          </p>
        )}
        <ErrorBox error={actionError} />
        <ErrorBox error={error} />
        {!list && !error && <p class="loading">Loading…</p>}
        {list && (
          <Table
            label={`Deployments of ${name}`}
            testid="deployments"
            rows={list}
            rowKey={(d) => String(d.id)}
            rowTestid={(d) => `deployment-${d.id}`}
            empty="Not deployed yet."
            columns={[
              { label: "Deployment", head: true, cell: (d) => `#${d.id}${d.id === current ? " (current)" : ""}` },
              { label: "Outcome", cell: (d) => <StateGlyph state={d.status} testid={`deployment-state-${d.id}`} /> },
              { label: "Trigger", cell: (d) => trigger(d) },
              { label: "By", wide: true, cell: (d) => d.by || "—" },
              { label: "When", cell: (d) => <span title={when(d.created_at)}>{ago(d.created_at)}</span> },
              { label: "Took", wide: true, cell: (d) => (d.finished_at && d.started_at ? duration((d.finished_at - d.started_at) / 1000) : "—") },
              { label: "Commit", wide: true, cell: (d) => (d.commit ? `${d.commit.sha.slice(0, 10)} ${d.commit.message.split("\n")[0]}` : "—") },
              { label: "Image", wide: true, cell: (d) => (d.digest ? `${d.image ?? ""}@${d.digest.slice(0, 19)}` : d.image ?? "—") },
              {
                label: "Actions",
                cell: (d) => (
                  <span class="row-actions">
                    <button
                      type="button"
                      aria-pressed={open === d.id}
                      aria-label={`Log of deployment ${d.id}`}
                      data-testid={`open-log-${d.id}`}
                      onClick={() => {
                        setPicked(true);
                        setOpen(d.id);
                      }}
                    >
                      Log
                    </button>
                    {role.canChange && !running && d.status === "done" && d.id !== current && (
                      <ActionButton
                        label="Roll back to this"
                        ariaLabel={`Roll back to this: deployment ${d.id}`}
                        testid={`rollback-${d.id}`}
                        busyLabel="Rolling back…"
                        confirm={`Deploy again what deployment #${d.id} ran?`}
                        onError={setActionError}
                        run={async () => {
                          setPicked(false);
                          window.setTimeout(load, 300);
                          await wait(`Rollback of ${name} to #${d.id}`, () => apps.rollback(org, name, d.id));
                          window.setTimeout(load, 300);
                        }}
                      />
                    )}
                  </span>
                ),
              },
            ]}
          />
        )}
      </Section>
      {open !== null && <DeploymentLog key={open} org={org} name={name} id={open} />}
    </div>
  );
}
