// An org's sandboxes: the list with live figures, a new sandbox from a
// compose service, and one sandbox's terminal, commands, logs, lifetime and
// ports.
import { useCallback, useEffect, useRef, useState } from "preact/hooks";
import { splitArgv } from "../argv";
import { useEvents } from "../events";
import { usePoll, useThrottle } from "../live";
import { navigate } from "../router";
import { useRole } from "../use_role";
import { ExecOutput, TerminalSection, type ExecResult } from "./terminal_section";
import { WorkspacePorts } from "./workspace_ports";
import { ActionButton, ActionForm, Empty, ErrorBox, Field, Section, bytes, duration, errorText, when } from "../ui";
import * as sandboxes from "../data/sandboxes";
import type { ToolArgs } from "../data/call";

type Row = {
  name: string;
  status: string;
  type: string;
  kind: string;
  owner: string | null;
  mine: boolean;
  labels: Record<string, string>;
  expires_at: number | null;
  idle_timeout: number | null;
  last_active: number | null;
  age_secs: number | null;
  cpu_pct: number | null;
  mem_bytes: number | null;
  ip: string | null;
  stack: string | null;
};

const path = (org: string, rest = "") => `/orgs/${encodeURIComponent(org)}/sandboxes${rest}`;

// The org's instances, kept fresh by the event stream (the controller's
// steps) and a poll every two seconds, the metrics' own period, for
// changes made elsewhere and for the figures.
function useSandboxes(org: string): [Row[] | null, string | null, () => void] {
  const [rows, setRows] = useState<Row[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const reload = useCallback(
    () =>
      sandboxes
        .list(org, { org })
        .then((r) => {
          setRows(Array.isArray(r?.sandboxes) ? r.sandboxes : []);
          setError(null);
        })
        .catch((e) => setError(errorText(e))),
    [org],
  );
  usePoll(reload, 2000, [reload]);
  // The controller's steps come in bursts: one read at a time for them.
  useEvents(useThrottle(reload, 150));
  return [rows, error, reload];
}

function left(at: number | null): string {
  if (at === null) return "never";
  const s = at - Date.now() / 1000;
  return s <= 0 ? "expired" : `in ${duration(s)}`;
}

function Status({ status }: { status: string }) {
  return <span class={`status status-${status.toLowerCase()}`}>{status}</span>;
}

export function SandboxList({ org }: { org: string }) {
  const role = useRole();
  const [rows, error] = useSandboxes(org);
  const [kind, setKind] = useState("all");
  const shown = rows?.filter((r) => kind === "all" || r.kind === kind) ?? null;
  return (
    <div class="page">
      <div class="page-head">
        <h1>Sandboxes</h1>
        {role.canChange && (
          <a class="button primary" href={path(org, "/new")} data-testid="new-sandbox">
            New sandbox
          </a>
        )}
      </div>
      <div class="filters" role="group" aria-label="Show">
        {["all", "sandbox", "workspace", "replica", "build"].map((k) => (
          <button type="button" key={k} aria-pressed={kind === k} onClick={() => setKind(k)}>
            {k}
          </button>
        ))}
      </div>
      <ErrorBox error={error} />
      {shown === null && !error && <p class="loading">Loading…</p>}
      {shown && shown.length === 0 && <Empty>No instances here yet.</Empty>}
      {shown && shown.length > 0 && (
        <div class="table-wrap" tabIndex={0} role="region" aria-label="Instances">
          <table data-testid="sandbox-list">
            <thead>
              <tr>
                <th scope="col">Name</th>
                <th scope="col">State</th>
                <th scope="col">Kind</th>
                <th scope="col" class="wide">Owner</th>
                <th scope="col">Expires</th>
                <th scope="col" class="wide">CPU</th>
                <th scope="col" class="wide">Memory</th>
              </tr>
            </thead>
            <tbody>
              {shown.map((r) => (
                <tr key={r.name} data-testid={`row-${r.name}`}>
                  <td>
                    <a href={path(org, `/${encodeURIComponent(r.name)}`)}>{r.name}</a>
                  </td>
                  <td>
                    <Status status={r.status} />
                  </td>
                  <td>{r.kind}</td>
                  <td class="wide">{r.owner ?? "—"}</td>
                  <td>{r.kind === "sandbox" ? left(r.expires_at) : "—"}</td>
                  <td class="wide">{r.cpu_pct === null ? "—" : `${r.cpu_pct.toFixed(1)}%`}</td>
                  <td class="wide">{bytes(r.mem_bytes)}</td>
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      )}
    </div>
  );
}

const EXAMPLE = `container_name: try-1
image: images:debian/12
`;

export function NewSandbox({ org }: { org: string }) {
  const role = useRole();
  if (role.known && !role.canChange)
    return (
      <div class="page">
        <h1>New sandbox</h1>
        <p data-testid="viewer-note">Only the org's members and up can create sandboxes; a viewer sees them in the list.</p>
        <p>
          <a href={path(org, "")}>The org's sandboxes</a>
        </p>
      </div>
    );
  return <SandboxForm org={org} />;
}

function SandboxForm({ org }: { org: string }) {
  const [spec, setSpec] = useState(EXAMPLE);
  const [expires, setExpires] = useState("");
  const [idle, setIdle] = useState("");
  const holder = useRef<HTMLDivElement>(null);
  const [editorReady, setEditorReady] = useState(false);
  useEffect(() => {
    let stop: (() => void) | null = null;
    let gone = false;
    import("../editor").then(({ mountYamlEditor }) => {
      if (gone || !holder.current) return;
      stop = mountYamlEditor(holder.current, spec, setSpec, "Compose service (YAML)");
      setEditorReady(true);
    });
    return () => {
      gone = true;
      stop?.();
    };
  }, []);
  return (
    <div class="page">
      <h1>New sandbox</h1>
      <p>One compose service in YAML. Its container_name is the sandbox's name.</p>
      <ActionForm
        label="Create"
        testid="create-form"
        run={async () => {
          const args: ToolArgs<"sandbox_create"> = { org, spec };
          if (expires.trim()) args.expires = expires.trim();
          if (idle.trim()) args.idle_timeout = idle.trim();
          const r = await sandboxes.create(org, args);
          const name = r?.sandbox?.name || r?.name || /container_name:\s*(\S+)/.exec(spec)?.[1] || "";
          navigate(path(org, name ? `/${encodeURIComponent(name)}` : ""));
        }}
      >
        <div class="field">
          <label id="spec-label" for="spec-fallback">
            Compose service (YAML)
          </label>
          <div ref={holder} class="editor" data-testid="yaml-editor" />
          {!editorReady && (
            <textarea
              id="spec-fallback"
              rows={10}
              value={spec}
              onInput={(e) => setSpec((e.currentTarget as HTMLTextAreaElement).value)}
            />
          )}
        </div>
        <Field label="Expires after (default 24h, at most 30d)" name="expires" value={expires} onInput={setExpires} placeholder="24h" />
        <Field label="Idle timeout (default 2h; none for never)" name="idle_timeout" value={idle} onInput={setIdle} placeholder="2h" />
      </ActionForm>
    </div>
  );
}

function Exec({ org, name }: { org: string; name: string }) {
  const [line, setLine] = useState("");
  const [result, setResult] = useState<ExecResult | null>(null);
  return (
    <Section title="Run a command">
      <ActionForm
        label="Run"
        class="form inline"
        testid="exec-form"
        run={async () => {
          const argv = splitArgv(line);
          if (argv.length === 0) throw new Error("type a command first");
          setResult(null);
          setResult(await sandboxes.exec(org, { org, name, argv }));
        }}
      >
        <Field label="Command" name="command" value={line} onInput={setLine} placeholder="echo hello" required />
      </ActionForm>
      {result && <ExecOutput result={result} />}
    </Section>
  );
}

function Logs({ org, name }: { org: string; name: string }) {
  const [tail, setTail] = useState("200");
  const [since, setSince] = useState("");
  const [logs, setLogs] = useState<any>(null);
  return (
    <Section title="Logs">
      <ActionForm
        label="Read logs"
        class="form inline"
        testid="logs-form"
        run={async () => {
          const args: ToolArgs<"sandbox_logs"> = { org, name };
          const n = parseInt(tail, 10);
          if (Number.isFinite(n)) args.tail = Math.min(5000, Math.max(1, n));
          if (since.trim()) args.since = since.trim();
          setLogs(await sandboxes.logs(org, args));
        }}
      >
        <Field label="Lines" name="tail" type="number" value={tail} onInput={setTail} />
        <Field label="Since (10m, or a time)" name="since" value={since} onInput={setSince} />
      </ActionForm>
      {logs && (
        <div class="output">
          <p class="muted">{String(logs.source ?? "")}</p>
          {logs.note && <p class="note">{String(logs.note)}</p>}
          <pre data-testid="logs">{String(logs.logs ?? "")}</pre>
        </div>
      )}
    </Section>
  );
}

function Ports({ org, name, changeable }: { org: string; name: string; changeable: boolean }) {
  const [ports, setPorts] = useState<Record<string, Record<string, string>> | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [spec, setSpec] = useState("");
  const reload = useCallback(() => {
    sandboxes
      .portList(org, { org, name })
      .then((r) => (setPorts(r?.ports || {}), setError(null)))
      .catch((e) => setError(errorText(e)));
  }, [org, name]);
  useEffect(reload, [reload]);
  const entries = Object.entries(ports || {});
  return (
    <Section title="Published ports">
      <ErrorBox error={error} />
      {ports && entries.length === 0 && <Empty>No published ports.</Empty>}
      {entries.length > 0 && (
        <ul class="rows" data-testid="ports">
          {entries.map(([device, p]) => (
            <li key={device}>
              <span>{device}</span>
              <code class="muted">
                {String(p.listen ?? "")} → {String(p.connect ?? "")}
              </code>
              {changeable && (
                <ActionButton
                  label="Remove"
                  danger
                  onError={setError}
                  run={async () => (await sandboxes.portRemove(org, { org, name, device }), reload())}
                />
              )}
            </li>
          ))}
        </ul>
      )}
      {changeable && (
        <ActionForm
          label="Publish"
          class="form inline"
          run={async () => {
            await sandboxes.portAdd(org, { org, name, spec: spec.trim() });
            setSpec("");
            reload();
          }}
        >
          <Field label="Port ([IP:]HOST:GUEST[/udp])" name="port_spec" value={spec} onInput={setSpec} placeholder="8080:80" required />
        </ActionForm>
      )}
    </Section>
  );
}

export function SandboxPage({ org, name }: { org: string; name: string }) {
  const role = useRole();
  const [rows, error, reload] = useSandboxes(org);
  const [actionError, setActionError] = useState<string | null>(null);
  const [by, setBy] = useState("24h");
  const row = rows?.find((r) => r.name === name) ?? null;
  if (rows && !row)
    return (
      <div class="page">
        <h1>{name}</h1>
        <ErrorBox error={error || `sandbox ${name} not found in ${org}`} />
        <a href={path(org)}>Back to the sandboxes</a>
      </div>
    );
  const isSandbox = row?.kind === "sandbox";
  const guarded = row?.kind === "replica" || row?.kind === "workspace";
  // A viewer reads; every change and every command is a member's.
  const can = role.canChange;
  return (
    <div class="page">
      <p class="crumbs">
        <a href={path(org)}>Sandboxes</a> /
      </p>
      <div class="page-head">
        <h1>{name}</h1>
        {row && <Status status={row.status} />}
      </div>
      <ErrorBox error={error || actionError} />
      {row && (
        <dl class="facts" data-testid="facts">
          <dt>Kind</dt>
          <dd>{row.kind}</dd>
          <dt>Owner</dt>
          <dd>{row.owner ?? "—"}</dd>
          <dt>Address</dt>
          <dd>{row.ip ?? "—"}</dd>
          <dt>Expires</dt>
          <dd data-testid="expires">{isSandbox ? `${when(row.expires_at)} (${left(row.expires_at)})` : "—"}</dd>
          <dt>Idle timeout</dt>
          <dd>{row.idle_timeout ? duration(row.idle_timeout) : "none"}</dd>
          <dt>Last active</dt>
          <dd>{when(row.last_active)}</dd>
          <dt>CPU</dt>
          <dd>{row.cpu_pct === null ? "—" : `${row.cpu_pct.toFixed(1)}%`}</dd>
          <dt>Memory</dt>
          <dd>{bytes(row.mem_bytes)}</dd>
        </dl>
      )}
      {row && !guarded && can && (
        <div class="actions" role="group" aria-label="Sandbox actions">
          {row.status !== "Running" && (
            <ActionButton label="Start" testid="start" onError={setActionError} run={async () => (await sandboxes.start(org, { org, name }), reload())} />
          )}
          {row.status === "Running" && (
            <ActionButton label="Stop" testid="stop" onError={setActionError} run={async () => (await sandboxes.stop(org, { org, name }), reload())} />
          )}
          {row.kind !== "replica" && (
            <ActionButton
              label="Remove"
              danger
              testid="remove"
              confirm={`Remove ${name}? Its files are gone with it.`}
              onError={setActionError}
              run={async () => {
                await sandboxes.remove(org, { org, name });
                navigate(path(org));
              }}
            />
          )}
        </div>
      )}
      {row && isSandbox && can && (
        <ActionForm
          label="Extend"
          class="form inline"
          testid="extend-form"
          run={async () => {
            await sandboxes.extend(org, { org, name, by: by.trim() || "24h" });
            reload();
          }}
        >
          <Field label="Extend by" name="by" value={by} onInput={setBy} />
        </ActionForm>
      )}
      {row && can && <TerminalSection org={org} instance={name} workspace={row.kind === "workspace"} running={row.status === "Running"} />}
      {row && can && <Exec org={org} name={name} />}
      {row && <Logs org={org} name={name} />}
      {row && can && row.kind === "workspace" && <WorkspacePorts org={org} name={name} />}
      {row && <Ports org={org} name={name} changeable={!guarded && can} />}
    </div>
  );
}
