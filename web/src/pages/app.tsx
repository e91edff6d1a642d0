// One app: its state, address, source and replicas, and its tabs
// (deployments, environment, logs, processes, terminal, settings, and by its
// kind database, backups, previews and jobs), each tab loaded when opened.
import { useCallback, useEffect, useState } from "preact/hooks";
import { ApiError, type Obj } from "../api";
import { runLong, useRunning } from "../calls";
import { stackKey, useEvents, type DaemonEvent } from "../events";
import { Lazy, type Loader } from "../lazy";
import { usePoll, useThrottle } from "../live";
import { ActionButton, ErrorBox, StateGlyph, SubNav, ago, errorText } from "../ui";
import { useRole } from "../use_role";
import { appKind, appPath, appSource, appState, type AppKind } from "./app_util";
import * as apps from "../data/apps";

type Tab = { tab: string; text: string; load: Loader; name: string; kinds?: AppKind[] };

const TABS: Tab[] = [
  { tab: "deployments", text: "Deployments", load: () => import("./app_deployments"), name: "DeploymentsTab" },
  { tab: "environment", text: "Environment", load: () => import("./app_environment"), name: "EnvironmentTab" },
  { tab: "logs", text: "Logs", load: () => import("./app_logs"), name: "LogsTab" },
  { tab: "processes", text: "Processes", load: () => import("./app_processes"), name: "ProcessesTab" },
  { tab: "terminal", text: "Terminal", load: () => import("./app_terminal"), name: "TerminalTab" },
  { tab: "database", text: "Database", load: () => import("./app_database"), name: "DatabaseTab", kinds: ["database"] },
  { tab: "backups", text: "Backups", load: () => import("./app_backups"), name: "BackupsTab", kinds: ["database"] },
  { tab: "previews", text: "Previews", load: () => import("./app_previews"), name: "PreviewsTab", kinds: ["git"] },
  { tab: "jobs", text: "Jobs", load: () => import("./app_jobs"), name: "JobsTab" },
  { tab: "settings", text: "Settings", load: () => import("./app_settings"), name: "SettingsTab" },
];

export function AppPage({ org, name, tab }: { org: string; name: string; tab: string }) {
  const role = useRole();
  const [app, setApp] = useState<Obj | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [missing, setMissing] = useState(false);
  const running = useRunning(`app:${org}/${name}`);
  const load = useCallback(
    () =>
      apps
        .get(org, name)
        .then((r: Obj) => {
          setApp(r);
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
  const stack = app?.stack ? stackKey(org, app.stack) : "";
  useEvents(
    useCallback(
      (batch: DaemonEvent[]) => {
        if (stack && batch.some((e) => e.stack === stack)) soon();
      },
      [stack],
    ),
  );
  // What the current deployment runs (its commit, its image's digest),
  // read again only when it changes.
  const currentId: number | null = typeof app?.current_deployment === "number" ? app.current_deployment : null;
  const [deployed, setDeployed] = useState<Obj | null>(null);
  useEffect(() => {
    if (currentId === null) {
      setDeployed(null);
      return;
    }
    let gone = false;
    apps
      .deployments(org, name, 100)
      .then((r) => !gone && setDeployed((r?.deployments ?? []).find((d: Obj) => d.id === currentId) ?? null))
      .catch(() => !gone && setDeployed(null));
    return () => {
      gone = true;
    };
  }, [org, name, currentId]);
  const kind = app ? appKind(app) : null;
  const tabs = TABS.filter((t) => !t.kinds || (kind && t.kinds.includes(kind)));
  const current = tabs.find((t) => t.tab === tab) ?? tabs[0];
  const orgPath = `/orgs/${encodeURIComponent(org)}`;
  if (missing && !app)
    return (
      <div class="page">
        <h1>{name}</h1>
        <ErrorBox error={error} />
        <a href={`${orgPath}/projects`}>Back to the projects</a>
      </div>
    );
  const status = app?.status as Obj | undefined;
  const urls: string[] = Array.isArray(app?.domains)
    ? app!.domains.filter((d: Obj) => d && typeof d.host === "string").map((d: Obj) => `${d.https === false ? "http" : "https"}://${d.host}${typeof d.path === "string" ? d.path : ""}`)
    : [];
  return (
    <div class="page" data-testid="app-page">
      <p class="crumbs">
        <a href={`${orgPath}/projects`}>Projects</a>
        {app && ` / ${app.project} / ${app.environment} /`}
      </p>
      <div class="page-head">
        <h1>{name}</h1>
        {app && <StateGlyph state={appState(app)} testid="app-state" />}
        {status && <span data-testid="app-replicas">{`${status.healthy ?? 0}/${status.replicas ?? app?.replicas ?? 0} replicas ready`}</span>}
        {role.canChange && app?.current_deployment != null && (
          <ActionButton
            label="Restart"
            busyLabel="Restarting…"
            testid="app-restart"
            confirm={`Restart ${name}? Its replicas are replaced one by one.`}
            run={async () => {
              // Its progress is the long-call note below and the replicas
              // count; the outcome is a note wherever the person is.
              await runLong(`app:${org}/${name}`, `The restart of ${name}`, apps.restart(org, name), () => `${name} restarted`);
              load();
            }}
          />
        )}
      </div>
      {app && (
        <dl class="facts" data-testid="app-facts">
          <dt>Source</dt>
          <dd data-testid="app-source">{appSource(app)}</dd>
          <dt>Replicas</dt>
          <dd>{String(app.replicas ?? 1)}</dd>
          <dt>Service</dt>
          <dd>{`${app.service_name ?? name}${app.stack ? ` in the stack ${app.stack}` : ""}`}</dd>
          {urls.length > 0 && (
            <>
              <dt>Address</dt>
              <dd data-testid="app-urls">
                {urls.map((u, i) => (
                  <span key={u}>
                    {i > 0 && ", "}
                    <a href={u} rel="noopener noreferrer" target="_blank">
                      {u}
                    </a>
                  </span>
                ))}
                {app.ingress_enabled === false && <span class="muted">{" (this server has no ingress: the domains are not served)"}</span>}
              </dd>
            </>
          )}
          {app.current_deployment != null && (
            <>
              <dt>Current deployment</dt>
              <dd data-testid="app-current">
                {`#${app.current_deployment}`}
                {deployed?.commit && ` · commit ${String(deployed.commit.sha).slice(0, 10)} ${String(deployed.commit.message ?? "").split("\n")[0]}`}
                {deployed?.digest && <span class="wide">{` · ${deployed.image ?? ""}@${String(deployed.digest).slice(0, 19)}`}</span>}
              </dd>
            </>
          )}
          <dt>Updated</dt>
          <dd>{ago(app.updated_at)}</dd>
        </dl>
      )}
      {status?.message && <p class="note" data-testid="app-status-message">{status.message}</p>}
      {running && (
        <p class="note" role="status" data-testid="long-call">
          {`${running.what} is running (started ${ago(running.since / 1000)}); its outcome will show here and in a note.`}
        </p>
      )}
      <ErrorBox error={app ? null : error} />
      {!app && !error && <p class="loading">Loading…</p>}
      {app && (
        <>
          <SubNav
            label="App sections"
            items={tabs.map((t) => ({
              href: appPath(org, name, t.tab === "deployments" ? "" : `/${t.tab}`),
              text: t.text,
              current: t.tab === current.tab,
              testid: `tab-${t.tab}`,
            }))}
          />
          <div class="tab-body" data-testid={`tab-body-${current.tab}`}>
            <Lazy key={current.tab} load={current.load} name={current.name} props={{ org, name, app, reload: load }} />
          </div>
        </>
      )}
    </div>
  );
}
