// The org's compose stacks: their state, replicas, last deployment and
// domains, filtered by name and state. A stack run by a project's apps
// links its apps (its deployments are theirs). The list shows a page of
// rows at a time and reads the last deployment of those rows only.
import { useCallback, useEffect, useRef, useState } from "preact/hooks";
import * as projects from "../data/projects";
import * as stacks from "../data/stacks";
import { eventOrg, eventStackName, useEvents, type DaemonEvent } from "../events";
import { usePoll, useThrottle } from "../live";
import { STATES, replicaCounts, stackDomains, stackPath, stackState, type Deployment, type StackStatus } from "../stack_util";
import { ErrorBox, StateGlyph, Table, ago, errorText } from "../ui";
import { useRole } from "../use_role";
import { appPath } from "./app_util";

// The newest deployment of each stack (the list tool does not carry it):
// read once per stack, and again when the stack's events say it moved.
function useLastDeployments(org: string, names: string[]) {
  const [last, setLast] = useState<Record<string, Deployment | null>>({});
  const asked = useRef(new Set<string>());
  const dirty = useRef(new Set<string>());
  const fetchOne = useCallback(
    (name: string) =>
      stacks
        .deployments(org, name, 1)
        .then((r) => setLast((m) => ({ ...m, [name]: r?.deployments?.[0] ?? null })))
        .catch(() => setLast((m) => ({ ...m, [name]: null }))),
    [org],
  );
  useEffect(() => {
    for (const n of names) {
      if (asked.current.has(n)) continue;
      asked.current.add(n);
      fetchOne(n);
    }
  }, [names.join("\n"), fetchOne]);
  const again = useThrottle(() => {
    const list = [...dirty.current];
    dirty.current.clear();
    list.forEach(fetchOne);
  }, 2000);
  const touch = useCallback((name: string) => {
    // Only stacks on the list: an event may name one that is gone.
    if (!asked.current.has(name)) return;
    dirty.current.add(name);
    again();
  }, []);
  return [last, touch] as const;
}

function outcome(d: Deployment | null | undefined) {
  if (d === undefined) return <span class="muted">…</span>;
  if (d === null) return <span class="muted">—</span>;
  return (
    <span>
      <StateGlyph state={d.status} /> <span class="muted">{`${d.actor}, ${ago(d.finished_at ?? d.started_at ?? d.created_at)}`}</span>
    </span>
  );
}

const PAGE = 50;

type AppStack = { project: string; environment: string; apps: string[] };

function AppsOf({ org, owner }: { org: string; owner: AppStack }) {
  if (owner.apps.length === 1) return <a href={appPath(org, owner.apps[0])}>{`app ${owner.apps[0]}`}</a>;
  return <a href={`/orgs/${encodeURIComponent(org)}/projects`}>{`the apps of ${owner.project} ${owner.environment}`}</a>;
}

export function StackList({ org }: { org: string }) {
  const role = useRole();
  const [rows, setRows] = useState<StackStatus[] | null>(null);
  const [owners, setOwners] = useState<Map<string, AppStack>>(new Map());
  const [error, setError] = useState<string | null>(null);
  const [text, setText] = useState("");
  const [state, setState] = useState("all");
  const [count, setCount] = useState(PAGE);
  const load = useCallback(
    () =>
      Promise.all([stacks.list(org), projects.list(org)])
        .then(([list, ps]) => {
          setOwners(projects.appStacks(ps));
          setRows(list);
          setError(null);
        })
        .catch((e) => setError(errorText(e))),
    [org],
  );
  usePoll(load, 5000, [org]);
  const soon = useThrottle(load, 1000);
  useEvents(
    useCallback(
      (batch: DaemonEvent[]) => {
        let mine = false;
        for (const e of batch) {
          if (eventOrg(e) !== org) continue;
          mine = true;
          touch(eventStackName(e));
        }
        if (mine) soon();
      },
      [org],
    ),
  );
  const needle = text.trim().toLowerCase();
  const matching = (rows ?? []).filter(
    (s) => (!needle || s.name.includes(needle)) && (state === "all" || stackState(s) === state),
  );
  const shown = matching.slice(0, count);
  // Only the rows on the page ask for their last deployment, and a stack of
  // the apps never does.
  const [last, touch] = useLastDeployments(org, rows === null ? [] : shown.filter((s) => !owners.has(s.name)).map((s) => s.name));
  return (
    <div class="page">
      <div class="page-head">
        <h1>Stacks</h1>
        {role.canChange && (
          <a class="button primary" href={`/orgs/${encodeURIComponent(org)}/stacks/new`} data-testid="new-stack">
            New stack
          </a>
        )}
      </div>
      <div class="filters" role="search">
        <div class="field">
          <label for="f-stack-filter">Filter by name</label>
          <input id="f-stack-filter" type="search" value={text} onInput={(e) => setText((e.currentTarget as HTMLInputElement).value)} />
        </div>
        <div class="field">
          <label for="f-stack-state">State</label>
          <select id="f-stack-state" value={state} onChange={(e) => setState((e.currentTarget as HTMLSelectElement).value)}>
            {["all", ...STATES].map((s) => (
              <option key={s} value={s}>
                {s}
              </option>
            ))}
          </select>
        </div>
      </div>
      <ErrorBox error={error} />
      {rows === null && !error && <p class="loading">Loading…</p>}
      {rows !== null && (
        <Table
          label="Stacks"
          testid="stack-list"
          rows={shown}
          rowKey={(s) => s.name}
          rowTestid={(s) => `stack-${s.name}`}
          empty={rows.length === 0 ? "No stacks yet." : "No stack matches the filter."}
          columns={[
            { label: "Stack", head: true, cell: (s) => <a href={stackPath(org, s.name)}>{s.name}</a> },
            { label: "State", cell: (s) => <StateGlyph state={stackState(s)} /> },
            { label: "Services", num: true, wide: true, cell: (s) => String(s.services.length) },
            {
              label: "Replicas",
              num: true,
              cell: (s) => {
                const c = replicaCounts(s);
                return <span data-testid="replicas">{`${c.ready}/${c.desired}`}</span>;
              },
            },
            { label: "Revision", wide: true, cell: (s) => (owners.has(s.name) ? "—" : last[s.name] ? `#${last[s.name]!.id}` : "—") },
            {
              label: "Last deployment",
              wide: true,
              cell: (s) => {
                const owner = owners.get(s.name);
                return owner ? <AppsOf org={org} owner={owner} /> : outcome(last[s.name]);
              },
            },
            { label: "Domains", wide: true, cell: (s) => stackDomains(s).join(", ") || "—" },
          ]}
        />
      )}
      {matching.length > shown.length && (
        <p>
          <button type="button" data-testid="stacks-more" onClick={() => setCount((c) => c + PAGE)}>
            {`Show ${Math.min(PAGE, matching.length - shown.length)} more of ${matching.length - shown.length}`}
          </button>
        </p>
      )}
    </div>
  );
}
