// The stack editor, for a new stack and for a deployed one: the compose
// YAML in the editor, its problems at their line and column, a preview of
// what a deploy would change, the variables and secret values it needs,
// and the deploy itself, followed live until the rollout settles.
import { useCallback, useEffect, useMemo, useState } from "preact/hooks";
import * as stacks from "../data/stacks";
import { runLong, useRunning } from "../calls";
import { DiffView, parseUnified } from "../diff";
import { EditorBox, type Problem } from "../editor_box";
import { stackKey, useEventFeed } from "../events";
import { usePoll } from "../live";
import { navigate } from "../router";
import { stackPath, type StackStatus } from "../stack_util";
import { ErrorBox, Field, Section, StateGlyph, Table, errorText } from "../ui";
import { useRole } from "../use_role";
import { EventFeed } from "./event_feed";

const TEMPLATE = `# A compose file: each service runs deploy.replicas instances.
services:
  web:
    image: images:debian/12
    command: ["sleep", "infinity"]
    deploy:
      replicas: 1
`;

type Change = { service: string; change: string; replicas: number; rev: string };

// The variables a compose text reads: $NAME and \${NAME...}; "$$" is a
// literal dollar.
export function referencedVars(text: string): string[] {
  const out: string[] = [];
  for (let i = 0; i < text.length; i++) {
    if (text[i] !== "$") continue;
    const c = text[i + 1];
    if (c === "$") {
      i++;
      continue;
    }
    const m = (c === "{" ? /^\{([A-Za-z_][A-Za-z0-9_]*)/ : /^([A-Za-z_][A-Za-z0-9_]*)/).exec(text.slice(i + 1, i + 200));
    if (m && !out.includes(m[1])) out.push(m[1]);
  }
  return out;
}

// The keys of a top-level mapping (volumes, secrets) in block style, each
// with the lines of its body.
export function topLevelKeys(text: string, section: string): { key: string; body: string[] }[] {
  const lines = text.split("\n");
  const out: { key: string; body: string[] }[] = [];
  let inside = false;
  let indent = -1;
  for (const raw of lines) {
    const line = raw.replace(/\r$/, "");
    if (/^\S/.test(line) && !line.startsWith("#")) {
      inside = new RegExp(`^${section}:\\s*(#.*)?$`).test(line);
      indent = -1;
      continue;
    }
    if (!inside || !line.trim() || line.trim().startsWith("#")) continue;
    const m = /^(\s+)("?)([A-Za-z0-9_.-]+)\2\s*:/.exec(line);
    const at = line.length - line.trimStart().length;
    if (indent < 0 && m) indent = m[1].length;
    if (m && at === indent) out.push({ key: m[3], body: [] });
    else if (out.length) out[out.length - 1].body.push(line);
  }
  return out;
}

function secretsNeedingValues(text: string): string[] {
  return topLevelKeys(text, "secrets")
    .filter((s) => s.body.some((l) => /^\s+(file|environment)\s*:/.test(l)))
    .map((s) => s.key);
}

const CHANGE_TEXT: Record<string, string> = {
  create: "created",
  update: "updated (replicas replaced)",
  scale: "scaled",
  remove: "removed",
  unchanged: "unchanged",
};

function Plan({ changes, removedVolumes, warnings, owner, diff }: { changes: Change[]; removedVolumes: string[]; warnings: string[]; owner: any; diff: string | null }) {
  const removed = changes.filter((c) => c.change === "remove");
  return (
    <Section title="Preview of the changes">
      <div data-testid="plan">
        {(removed.length > 0 || removedVolumes.length > 0) && (
          <p class="danger-line" role="alert" data-testid="danger">
            {[
              ...removed.map((c) => `Removes the service ${c.service} and deletes its replicas.`),
              ...removedVolumes.map((v) => `Removes the volume ${v} from the file.`),
            ].join(" ")}
          </p>
        )}
        <Table
          label="Changes per service"
          rows={changes}
          rowKey={(c) => c.service}
          rowTestid={(c) => `plan-${c.service}`}
          empty="Nothing changes."
          columns={[
            { label: "Service", head: true, cell: (c) => c.service },
            { label: "Change", cell: (c) => <span class={`change change-${c.change}`} data-change={c.change}>{CHANGE_TEXT[c.change] ?? c.change}</span> },
            { label: "Replicas", num: true, cell: (c) => (c.change === "remove" ? "—" : String(c.replicas)) },
            { label: "Revision", wide: true, cell: (c) => c.rev || "—" },
          ]}
        />
        {owner && <p class="muted small">{`Belongs to the project ${String(owner.project)}, environment ${String(owner.environment)}.`}</p>}
        {warnings.map((w, i) => (
          <p key={i} class="note">
            {w}
          </p>
        ))}
        {diff !== null && (
          <>
            <h3>The text against what runs now</h3>
            <DiffView lines={parseUnified(diff)} label="Changes to the compose text" testid="plan-diff" />
          </>
        )}
      </div>
    </Section>
  );
}

function Progress({ org, name }: { org: string; name: string }) {
  const key = stackKey(org, name);
  const [status, setStatus] = useState<StackStatus | null>(null);
  usePoll(
    () =>
      stacks
        .status(org, name)
        .then(setStatus)
        .catch(() => undefined),
    1500,
    [org, name],
  );
  const feed = useEventFeed((e) => e.stack === key, [key], false, 50);
  return (
    <Section
      title="Rollout"
      actions={
        <a href={stackPath(org, name)} data-testid="follow-on-stack">
          Follow on the stack page
        </a>
      }
    >
      <div role="status" data-testid="deploy-progress">
        {status?.services.map((s) => (
          <p key={s.service}>
            {`${s.service}: `}
            <StateGlyph state={s.state} />
            {` ${s.healthy}/${s.replicas} ready`}
            {s.rollout ? ` · ${s.rollout.done} of ${s.rollout.total} slots` : ""}
          </p>
        ))}
      </div>
      {feed.events.length > 0 && <EventFeed org={org} events={feed.events} hideStack />}
    </Section>
  );
}

export function StackEditor({ org, name: existing }: { org: string; name: string | null }) {
  const role = useRole();
  const [name, setName] = useState(existing ?? "");
  const [text, setText] = useState(existing ? "" : TEMPLATE);
  const [current, setCurrent] = useState<string>("");
  const [loadError, setLoadError] = useState<string | null>(null);
  const [loaded, setLoaded] = useState(!existing);
  const [managedBy, setManagedBy] = useState<string | null>(null);
  // The daemon keeps a file as written unless its deploy gave variables;
  // then it has the file only as it resolved.
  const [resolved, setResolved] = useState(false);
  const [env, setEnv] = useState<string>("");
  const [vars, setVars] = useState<Record<string, string>>({});
  // Secret values live here only until the deploy call is made.
  const [secrets, setSecrets] = useState<Record<string, string>>({});
  const [problems, setProblems] = useState<Problem[] | null>(null);
  const [checkError, setCheckError] = useState<string | null>(null);
  const [plan, setPlan] = useState<{ changes: Change[]; warnings: string[]; owner: any; diff: string | null } | null>(null);
  const [planError, setPlanError] = useState<string | null>(null);
  const [deployError, setDeployError] = useState<string | null>(null);
  const [busy, setBusy] = useState<"check" | "preview" | "deploy" | null>(null);
  const target = name.trim();
  const running = useRunning(stackKey(org, target));

  useEffect(() => {
    if (!existing) return;
    stacks
      .exportFile(org, existing)
      .then((r) => {
        setText(String(r?.yaml ?? ""));
        setCurrent(String(r?.yaml ?? ""));
        setManagedBy(r?.managed_by ?? null);
        setResolved(r?.resolved === true);
        setLoaded(true);
      })
      .catch((e) => setLoadError(errorText(e)));
    stacks
      .envGet(org, existing)
      .then((r) => setEnv(String(r?.env ?? "")))
      .catch(() => setEnv(""));
  }, [org, existing]);

  const varNames = useMemo(() => referencedVars(text), [text]);
  const secretNames = useMemo(() => secretsNeedingValues(text), [text]);
  const envNames = useMemo(() => env.split("\n").map((l) => /^\s*(?:export\s+)?([A-Za-z_][A-Za-z0-9_]*)\s*=/.exec(l)?.[1]).filter(Boolean) as string[], [env]);
  const removedVolumes = useMemo(() => {
    const now = topLevelKeys(text, "volumes").map((v) => v.key);
    return topLevelKeys(current, "volumes")
      .map((v) => v.key)
      .filter((v) => !now.includes(v));
  }, [text, current]);

  const givenVars = () => {
    const out: Record<string, string> = {};
    for (const v of varNames) if (vars[v] !== undefined && vars[v] !== "") out[v] = vars[v];
    return out;
  };
  const givenSecrets = () => {
    const out: Record<string, string> = {};
    for (const s of secretNames) if (secrets[s]) out[s] = secrets[s];
    return out;
  };

  const check = useCallback(async () => {
    setBusy("check");
    setCheckError(null);
    try {
      const r = await stacks.validate(org, target, text, givenVars());
      setProblems(r.valid ? [] : (r.errors as Problem[]));
      return r;
    } catch (e) {
      setCheckError(errorText(e));
      return null;
    } finally {
      setBusy(null);
    }
  }, [target, text, vars, varNames]);

  const preview = async () => {
    setBusy("preview");
    setPlanError(null);
    setPlan(null);
    const args: stacks.DeployInput = { name: target, compose: text, vars: givenVars(), secrets: givenSecrets(), dry_run: true };
    const [dry, val] = await Promise.allSettled([
      stacks.deploy(org, args),
      stacks.validate(org, target, text, givenVars()),
    ]);
    if (val.status === "fulfilled") setProblems(val.value.valid ? [] : val.value.errors);
    if (dry.status === "fulfilled") {
      setPlan({
        changes: dry.value.changes ?? [],
        warnings: dry.value.warnings ?? [],
        owner: dry.value.owner ?? null,
        diff: val.status === "fulfilled" ? String(val.value.diff ?? "") : null,
      });
    } else setPlanError(errorText(dry.reason));
    setBusy(null);
  };

  const deploy = async () => {
    setBusy("deploy");
    setDeployError(null);
    const args: stacks.DeployInput = { name: target, compose: text, vars: givenVars(), secrets: givenSecrets(), wait: true, timeout: "10m" };
    // The values go with this one call and are gone from the page.
    setSecrets({});
    const here = window.location.pathname;
    try {
      const r = await runLong(stackKey(org, target), `The deploy of ${target}`, stacks.deploy(org, args), (r: any) => {
        const st = r?.status;
        const ok = !st || st.converged;
        return `${target} deployed${r?.deployment?.id ? ` (deployment #${r.deployment.id})` : ""}${ok ? "" : ": not every service converged yet"}`;
      });
      void r;
      if (window.location.pathname === here) navigate(stackPath(org, target));
    } catch (e) {
      setDeployError(errorText(e));
    } finally {
      setBusy(null);
    }
  };

  if (loadError)
    return (
      <div class="page">
        <h1>{existing}</h1>
        <ErrorBox error={loadError} />
      </div>
    );
  const title = existing ? `Edit ${existing}` : "New stack";
  const can = role.canChange && managedBy !== "apps";
  return (
    <div class="page" data-testid="stack-editor">
      <p class="crumbs">
        <a href={`/orgs/${encodeURIComponent(org)}/stacks`}>Stacks</a> /{existing && <> <a href={stackPath(org, existing)}>{existing}</a> /</>}
      </p>
      <h1>{title}</h1>
      {!role.canChange && role.known && <p class="note">A viewer can read this file but not deploy it.</p>}
      {managedBy === "apps" && <p class="note">This stack belongs to a project's apps: change it through them.</p>}
      {existing && resolved && (
        <p class="note" data-testid="resolved-note">
          This is the file as it resolved at its last deploy, not as it was written: that deploy was given variables, so the
          daemon kept the resolved file (variables filled in, each literal $ written as $$, defaults written out). A deploy with
          no variables keeps the text as you write it.
        </p>
      )}
      {!existing && (
        <Field
          label="Stack name"
          name="stack_name"
          value={name}
          onInput={setName}
          required
          hint="Lower-case letters, digits and hyphens, starting with a letter, at most 30 characters."
        />
      )}
      <div class="field">
        <label for="f-compose">Compose file (YAML)</label>
        {loaded ? (
          <EditorBox
            id="f-compose"
            label="Compose file (YAML)"
            value={text}
            onChange={(t) => {
              setText(t);
              setPlan(null);
            }}
            problems={problems ?? []}
            testid="compose-editor"
            rows={18}
          />
        ) : (
          <p class="loading">Loading…</p>
        )}
      </div>
      {problems !== null && (
        <div role="status" data-testid="problems">
          {problems.length === 0 ? (
            <p class="ok-line">No problems found.</p>
          ) : (
            <ul class="problems">
              {problems.map((p, i) => (
                <li key={i} class="error" data-testid="problem">
                  {p.line ? `Line ${p.line}${p.column ? `, column ${p.column}` : ""}: ` : ""}
                  {p.message}
                </li>
              ))}
            </ul>
          )}
        </div>
      )}
      {(varNames.length > 0 || secretNames.length > 0) && (
        <Section title="Values the file needs">
          <div class="form" data-testid="vars-form">
            {varNames.map((v) => (
              <Field
                key={`v-${v}`}
                label={`Variable ${v}`}
                name={`var_${v}`}
                value={vars[v] ?? ""}
                onInput={(x) => setVars({ ...vars, [v]: x })}
                hint={envNames.includes(v) ? "Empty: the stack's environment gives it." : undefined}
              />
            ))}
            {secretNames.map((s) => (
              <Field
                key={`s-${s}`}
                label={`Secret ${s}`}
                name={`secret_${s}`}
                type="password"
                autocomplete="off"
                value={secrets[s] ?? ""}
                onInput={(x) => setSecrets({ ...secrets, [s]: x })}
                hint="Sent with the deploy and stored in the org's secrets; never shown again. Empty: the value stored before."
              />
            ))}
          </div>
        </Section>
      )}
      <div class="actions editor-actions" role="group" aria-label="Check and deploy">
        <span class="action">
          <button type="button" onClick={check} disabled={!target || busy !== null} aria-busy={busy === "check"} data-testid="check">
            {busy === "check" ? "Checking…" : "Check"}
          </button>
          <ErrorBox error={checkError} />
        </span>
        {role.canChange && (
        <span class="action">
          <button type="button" onClick={preview} disabled={!target || busy !== null} aria-busy={busy === "preview"} data-testid="preview">
            {busy === "preview" ? "Working…" : "Preview changes"}
          </button>
          <ErrorBox error={planError} />
        </span>
        )}
        {can && (
          <span class="action">
            <button
              type="button"
              class="primary"
              onClick={deploy}
              disabled={!target || busy !== null || !!running}
              aria-busy={busy === "deploy"}
              data-testid="deploy"
            >
              {busy === "deploy" || running ? "Deploying…" : "Deploy"}
            </button>
            <ErrorBox error={deployError} />
          </span>
        )}
      </div>
      {plan && <Plan changes={plan.changes} removedVolumes={removedVolumes} warnings={plan.warnings} owner={plan.owner} diff={plan.diff} />}
      {(busy === "deploy" || running) && target && <Progress org={org} name={target} />}
    </div>
  );
}
