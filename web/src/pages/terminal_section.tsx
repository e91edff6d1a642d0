// The terminal pane of an instance's page: a login shell in the instance,
// and in a workspace its named sessions (herdr tabs that outlive the page),
// picked, made, renamed and ended here.
import type { ComponentChildren } from "preact";
import { useCallback, useEffect, useRef, useState } from "preact/hooks";
import { splitArgv } from "../argv";
import { ActionButton, ActionForm, Empty, ErrorBox, Field, Section, errorText } from "../ui";
import * as workspaces from "../data/workspaces";

type Session = { name: string; tab_id: string; panes: number };
type Sessions = { mode: string | null; running: boolean; herdr?: string; sessions: Session[] };

export function Screen({ org, instance, session, onClose }: { org: string; instance: string; session?: string; onClose: () => void }) {
  const holder = useRef<HTMLDivElement>(null);
  const [end, setEnd] = useState<string | null>(null);
  const [loading, setLoading] = useState(true);
  useEffect(() => {
    let stop: (() => void) | null = null;
    let gone = false;
    import("../terminal").then(({ mountTerminal }) => {
      if (gone || !holder.current) return;
      const t = mountTerminal(holder.current, { org, instance, session }, (e) => setEnd(e.text), `Terminal in ${instance}`);
      stop = () => t.close();
      setLoading(false);
    });
    return () => {
      gone = true;
      stop?.();
    };
  }, [org, instance, session]);
  return (
    <div class="terminal-pane" data-testid="terminal-pane">
      <div class="terminal-head">
        <span>
          {session ? `Session ${session}` : "Shell"} in {instance}
        </span>
        <button type="button" class="ghost" data-testid="terminal-close" onClick={onClose}>
          Close terminal
        </button>
      </div>
      {loading && <p class="loading">Loading the terminal…</p>}
      <div ref={holder} class="terminal" data-testid="terminal" />
      {end && (
        <p class="note" role="status" data-testid="terminal-end">
          {end}
        </p>
      )}
    </div>
  );
}

// A workspace's named sessions, as workspace_terminals lists them.
function SessionPicker({ org, name, onOpen }: { org: string; name: string; onOpen: (session: string | undefined) => void }) {
  const [info, setInfo] = useState<Sessions | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [fresh, setFresh] = useState("main");
  const [renaming, setRenaming] = useState<Record<string, string>>({});
  const reload = useCallback(() => {
    workspaces
      .terminals(org, { org, name })
      .then((r) => (setInfo(r), setError(null)))
      .catch((e) => setError(errorText(e)));
  }, [org, name]);
  useEffect(reload, [reload]);
  if (error) return <ErrorBox error={error} />;
  if (!info) return <p class="loading">Loading the sessions…</p>;
  if (!info.running) return <Empty>The workspace is not running.</Empty>;
  if (info.mode !== "herdr")
    return (
      <div>
        <p class="note" data-testid="plain-shells">
          herdr is not installed in this workspace: its terminals are plain shells, which end when the page closes.
        </p>
        <button type="button" class="primary" data-testid="open-shell" onClick={() => onOpen(undefined)}>
          Open a shell
        </button>
      </div>
    );
  return (
    <div>
      {info.sessions.length === 0 && <Empty>No named sessions yet.</Empty>}
      {info.sessions.length > 0 && (
        <ul class="rows" data-testid="sessions">
          {info.sessions.map((s) => (
            <li key={s.tab_id} data-testid={`session-${s.name}`}>
              <span>{s.name}</span>
              <button type="button" onClick={() => onOpen(s.name)} data-testid={`open-${s.name}`}>
                Open
              </button>
              <ActionForm
                label="Rename"
                class="form inline"
                testid={`rename-${s.name}`}
                run={async () => {
                  const to = (renaming[s.name] ?? "").trim();
                  if (!to) throw new Error("type the new name first");
                  await workspaces.terminalUpdate(org, { org, name, session: s.name, rename: to });
                  setRenaming({ ...renaming, [s.name]: "" });
                  reload();
                }}
              >
                <Field
                  label={`New name for ${s.name}`}
                  name={`rename-${s.tab_id}`}
                  value={renaming[s.name] ?? ""}
                  onInput={(v) => setRenaming({ ...renaming, [s.name]: v })}
                />
              </ActionForm>
              <ActionButton
                label="End"
                danger
                testid={`end-${s.name}`}
                confirm={`End the session ${s.name}? Whatever runs in it stops.`}
                onError={setError}
                run={async () => (await workspaces.terminalUpdate(org, { org, name, session: s.name, end: true }), reload())}
              />
            </li>
          ))}
        </ul>
      )}
      <ActionForm
        label="Open session"
        class="form inline"
        testid="new-session"
        run={async () => {
          const s = fresh.trim();
          if (!s) throw new Error("name the session first");
          onOpen(s);
        }}
      >
        <Field label="Session name" name="session" value={fresh} onInput={setFresh} required />
      </ActionForm>
      <button type="button" class="ghost" onClick={reload} data-testid="reload-sessions">
        Refresh the sessions
      </button>
    </div>
  );
}

export function TerminalSection({ org, instance, workspace, running }: { org: string; instance: string; workspace: boolean; running: boolean }) {
  const [open, setOpen] = useState<{ session?: string; n: number } | null>(null);
  const [n, setN] = useState(0);
  const show = (session: string | undefined) => {
    setN(n + 1);
    setOpen({ session, n: n + 1 });
  };
  return (
    <Section title="Terminal">
      {!running && <Empty>The instance is not running.</Empty>}
      {running && !open && !workspace && (
        <button type="button" class="primary" data-testid="open-terminal" onClick={() => show(undefined)}>
          Open a terminal
        </button>
      )}
      {running && !open && workspace && <SessionPicker org={org} name={instance} onOpen={show} />}
      {open && <Screen key={open.n} org={org} instance={instance} session={open.session} onClose={() => setOpen(null)} />}
    </Section>
  );
}

// What a one-off command gave: its exit code, and what it printed as text.
export type ExecResult = {
  instance?: string;
  exit_code: number;
  timed_out?: boolean;
  truncated?: boolean;
  stdout?: string;
  stderr?: string;
};

export function ExecOutput({ result }: { result: ExecResult }) {
  return (
    <div class="output" data-testid="exec-result">
      <p>
        {result.instance ? `in ${String(result.instance)}: exit code ` : "exit code "}
        <strong data-testid="exit-code">{String(result.exit_code)}</strong>
        {result.timed_out ? " · timed out" : ""}
        {result.truncated ? " · output cut to its end" : ""}
      </p>
      {result.stdout && (
        <pre aria-label="standard output" data-testid="stdout">
          {result.stdout}
        </pre>
      )}
      {result.stderr && (
        <pre aria-label="standard error" class="stderr" data-testid="stderr">
          {result.stderr}
        </pre>
      )}
    </div>
  );
}

// An app's or a stack's terminal tab, to a viewer.
export function MembersOnlyTerminal() {
  return (
    <Section title="Terminal">
      <Empty>A shell and commands in the replicas are for members of the org.</Empty>
    </Section>
  );
}

// A replica a shell can be opened in: its instance, how the picker names it.
export type ShellTarget = { instance: string; text: string; running: boolean };

// A shell in one of an app's or a stack's replicas, picked among the
// running ones.
export function ReplicaShell({ org, replicas, error = null }: { org: string; replicas: ShellTarget[]; error?: string | null }) {
  const [pick, setPick] = useState("");
  const [open, setOpen] = useState<{ instance: string; n: number } | null>(null);
  const [opened, setOpened] = useState(0);
  const chosen = pick || replicas.find((r) => r.running)?.instance || "";
  return (
    <Section title="Shell in a replica">
      <ErrorBox error={error} />
      {replicas.length === 0 && !error && <Empty>No replicas run.</Empty>}
      {replicas.length > 0 && !open && (
        <form
          class="form inline"
          onSubmit={(e) => {
            e.preventDefault();
            if (!chosen) return;
            setOpened(opened + 1);
            setOpen({ instance: chosen, n: opened + 1 });
          }}
        >
          <div class="field">
            <label for="f-term-replica">Replica</label>
            <select id="f-term-replica" value={chosen} onChange={(e) => setPick((e.currentTarget as HTMLSelectElement).value)}>
              {replicas.map((r) => (
                <option key={r.instance} value={r.instance} disabled={!r.running}>
                  {`${r.text}${r.running ? "" : " (not running)"}`}
                </option>
              ))}
            </select>
          </div>
          <button type="submit" class="primary" data-testid="open-terminal">
            Open a shell
          </button>
        </form>
      )}
      {open && <Screen key={open.n} org={org} instance={open.instance} onClose={() => setOpen(null)} />}
    </Section>
  );
}

// A one-off command in a replica, where the page's picker (children) says,
// with its output and exit status.
export function ReplicaExec({ testid, field, exec, children }: { testid: string; field: string; exec: (argv: string[]) => Promise<ExecResult>; children?: ComponentChildren }) {
  const [line, setLine] = useState("");
  const [result, setResult] = useState<ExecResult | null>(null);
  return (
    <Section title="Run a command">
      <ActionForm
        label="Run"
        class="form inline"
        testid={testid}
        run={async () => {
          const argv = splitArgv(line);
          if (argv.length === 0) throw new Error("type a command first");
          setResult(null);
          setResult(await exec(argv));
        }}
      >
        {children}
        <Field label="Command" name={field} value={line} onInput={setLine} placeholder="echo hello" required />
      </ActionForm>
      {result && <ExecOutput result={result} />}
    </Section>
  );
}
