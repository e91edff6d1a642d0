// A template's deploy: where it goes (a project environment, or a new
// project), its instance name and variables, the plan the daemon makes
// of them (a dry run, which changes nothing), then the deploy itself,
// which goes on when the page is left. Typed values stay in this form
// only: a secret one is dropped once the deploy call has it.
import { useEffect, useRef, useState } from "preact/hooks";
import * as projectsData from "../data/projects";
import { runLong, useRunning } from "../calls";
import { usePoll } from "../live";
import { ErrorBox, Field, Section, StateGlyph, errorText } from "../ui";
import { TEMPLATES_CHANGED, isRunning, orgPath, templateKey, webAddress, type Instance, type TemplateDetail, type Variable } from "./template_util";
import * as templates from "../data/templates";
import type { ToolArgs } from "../data/call";

// The project choice that asks for a new project's name (no project is
// named so).
const NEW = "+new";

type Plan = {
  plan: {
    instance: string;
    project: string;
    environment: string;
    apps: { name: string; source?: { image?: string }; domains?: { host?: string }[] }[];
    order: string[];
    secrets: { name: string; holds: string }[];
    variables: { name: string; value?: string; secret: boolean; source: string }[];
    urls: string[];
    notes: string[];
  };
  conflicts?: string[];
  error?: string;
};

type Report = { app: string; deployment?: { id: number; status: string }; error?: string };

function defaultName(id: string): string {
  return id.slice(0, 20).replace(/-+$/, "");
}

function initialValues(vars: Variable[]): Record<string, string> {
  const v: Record<string, string> = {};
  for (const x of vars) if (!x.generated) v[x.name] = x.secret ? "" : x.default ?? "";
  return v;
}

function VarField({ v, value, set }: { v: Variable; value: string; set: (s: string) => void }) {
  const label = `${v.label || v.name}${v.required ? " (required)" : ""}`;
  const id = `f-var-${v.name}`;
  if (v.choices && v.choices.length > 0)
    return (
      <div class="field">
        <label for={id}>{label}</label>
        <select id={id} value={value} onChange={(e) => set((e.currentTarget as HTMLSelectElement).value)}>
          {!v.required && <option value="">(default)</option>}
          {v.choices.map((c) => (
            <option key={c} value={c}>
              {c}
            </option>
          ))}
        </select>
      </div>
    );
  return (
    <div class="field">
      <label for={id}>{label}</label>
      <input
        id={id}
        name={`var-${v.name}`}
        type={v.secret ? "password" : v.type === "int" || v.type === "port" ? "number" : "text"}
        value={value}
        required={v.required}
        autocomplete={v.secret ? "new-password" : "off"}
        spellcheck={false}
        placeholder={v.secret && v.default !== undefined ? "(its default)" : undefined}
        aria-describedby={v.description ? `${id}-hint` : undefined}
        data-testid={`var-${v.name}`}
        onInput={(e) => set((e.currentTarget as HTMLInputElement).value)}
      />
      {v.description && (
        <small id={`${id}-hint`} class="hint">
          {v.description}
        </small>
      )}
    </div>
  );
}

function PlanView({ p }: { p: Plan }) {
  const plan = p.plan;
  return (
    <div class="tpl-plan" data-testid="deploy-plan" role="region" aria-label="The plan">
      <h3>{`The plan: ${plan.instance} in ${plan.project} / ${plan.environment}`}</h3>
      {p.error && (
        <p class="error" role="alert" data-testid="plan-conflicts">
          {p.error}
        </p>
      )}
      <dl class="facts">
        <dt>Apps, in order</dt>
        <dd data-testid="plan-apps">
          {plan.order
            .map((name) => {
              const a = plan.apps.find((x) => x.name === name);
              return a?.source?.image ? `${name} (${a.source.image})` : name;
            })
            .join(", ") || "none"}
        </dd>
        <dt>Secrets made</dt>
        <dd data-testid="plan-secrets">{plan.secrets.map((s) => `${s.name} (${s.holds})`).join(", ") || "none"}</dd>
        <dt>Addresses</dt>
        <dd data-testid="plan-urls">{plan.urls.join(", ") || "none"}</dd>
      </dl>
      {plan.variables.length > 0 && (
        <ul class="rows small" aria-label="Variables as planned" data-testid="plan-variables">
          {plan.variables.map((v) => (
            <li key={v.name} data-testid={`plan-var-${v.name}`}>
              <code>{v.name}</code>
              {": "}
              {v.secret ? <span class="muted">{`secret, ${v.source}`}</span> : v.value !== undefined ? v.value : <span class="muted">{v.source}</span>}
            </li>
          ))}
        </ul>
      )}
      {plan.notes.length > 0 && (
        <ul class="small" aria-label="Notes">
          {plan.notes.map((n) => (
            <li key={n}>{n}</li>
          ))}
        </ul>
      )}
    </div>
  );
}

// Where the instance's run stands, read from its record.
function Progress({ org, name, what }: { org: string; name: string; what: string }) {
  const [rec, setRec] = useState<Instance | null>(null);
  usePoll(
    () =>
      templates.instanceList(org).then((r) => {
        setRec((Array.isArray(r?.instances) ? r.instances : []).find((i: Instance) => i.name === name) ?? null);
      }),
    1500,
    [org, name],
  );
  const at = rec && isRunning(rec) ? rec.apps.indexOf(rec.stopped!.app) : -1;
  return (
    <div class="note" role="status" data-testid="deploy-progress">
      <label>
        {at >= 0 ? `${what}: deploying ${rec!.stopped!.app}, ${at + 1} of ${rec!.apps.length}` : `${what} is running`}
        <progress max={Math.max(rec?.apps.length ?? 1, 1)} value={at >= 0 ? at : undefined} />
      </label>
      <p class="small">It goes on if you leave this page; its outcome shows in a note.</p>
    </div>
  );
}

function Outcome({ org, r }: { org: string; r: { deployments?: Report[]; instance?: Instance } }) {
  const stopped = r.instance?.stopped;
  return (
    <div class={stopped ? "error" : "note"} role="status" data-testid="deploy-outcome" data-ok={stopped ? "false" : "true"}>
      <p>{stopped ? `Stopped at ${stopped.app}: ${stopped.reason}` : `${r.instance?.name ?? "The instance"} is deployed.`}</p>
      <ul class="rows small">
        {(r.deployments ?? []).map((d) => (
          <li key={d.app}>
            <a href={orgPath(org, `/apps/${encodeURIComponent(d.app)}`)}>{d.app}</a>{" "}
            {d.deployment ? <StateGlyph state={d.deployment.status} /> : <span>{d.error}</span>}
          </li>
        ))}
      </ul>
      {(r.instance?.urls ?? []).map((u) => {
        const href = webAddress(u);
        return href ? (
          <p key={u}>
            <a href={href} target="_blank" rel="noopener noreferrer">
              {u}
            </a>
          </p>
        ) : null;
      })}
    </div>
  );
}

export function DeployForm({ org, detail }: { org: string; detail: TemplateDetail }) {
  const s = detail.template;
  const vars = detail.variables ?? [];
  const [projects, setProjects] = useState<{ name: string }[] | null>(null);
  const [project, setProject] = useState("");
  const [newProject, setNewProject] = useState("");
  const [envs, setEnvs] = useState<string[]>([]);
  const [env, setEnv] = useState("production");
  const [name, setName] = useState(defaultName(s.id));
  const [values, setValues] = useState<Record<string, string>>(() => initialValues(vars));
  const [plan, setPlan] = useState<Plan | null>(null);
  const [planned, setPlanned] = useState("");
  const [busy, setBusy] = useState<"plan" | "deploy" | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [outcome, setOutcome] = useState<{ deployments?: Report[]; instance?: Instance } | null>(null);
  const running = useRunning(templateKey(org, name.trim()));
  // One call per double click or held Enter: the second event comes
  // before the disabled button is drawn.
  const flight = useRef(false);

  useEffect(() => {
    let gone = false;
    projectsData
      .list(org)
      .then((list) => {
        if (gone) return;
        setProjects(list);
        setProject(list.length ? list[0].name : NEW);
      })
      .catch((e) => {
        if (gone) return;
        setProjects([]);
        setProject(NEW);
        setError(errorText(e));
      });
    return () => {
      gone = true;
    };
  }, [org]);
  useEffect(() => {
    if (!project || project === NEW) {
      setEnvs([]);
      return;
    }
    let gone = false;
    projectsData
      .environments(org, project)
      .then((list) => {
        if (gone) return;
        setEnvs(list);
        setEnv((cur) => (list.includes(cur) ? cur : list.includes("production") ? "production" : list[0] ?? "production"));
      })
      .catch((e) => !gone && setError(errorText(e)));
    return () => {
      gone = true;
    };
  }, [org, project]);

  const target = project === NEW ? newProject.trim() : project;
  const args = (): ToolArgs<"template_deploy"> & { name: string } => {
    const given: Record<string, string> = {};
    for (const v of vars) {
      const x = values[v.name];
      if (!v.generated && x !== undefined && x !== "") given[v.name] = x;
    }
    return { template: s.ref, project: target, environment: env, name: name.trim(), values: given };
  };
  // What a plan was made for: a change in the form asks for a new one.
  const inputs = JSON.stringify(args());
  const current = plan !== null && planned === inputs;
  const canDeploy = current && !plan!.error && !running && busy === null;

  const makePlan = async (e: Event) => {
    e.preventDefault();
    if (flight.current) return;
    if (!target) {
      setError("a project is required");
      return;
    }
    flight.current = true;
    setBusy("plan");
    setError(null);
    setOutcome(null);
    try {
      const r: Plan = await templates.deploy(org, { ...args(), dry_run: true });
      setPlan(r);
      setPlanned(inputs);
    } catch (err) {
      setPlan(null);
      setError(errorText(err));
    } finally {
      flight.current = false;
      setBusy(null);
    }
  };

  const deploy = async () => {
    if (!canDeploy || flight.current) return;
    flight.current = true;
    const a = { ...args(), wait: true, timeout: "10m" };
    const instance = a.name;
    setBusy("deploy");
    setError(null);
    // The call has the values now: the secret ones leave the page.
    setValues((cur) => {
      const next = { ...cur };
      for (const v of vars) if (v.secret) next[v.name] = "";
      return next;
    });
    setPlan(null);
    try {
      const r = await runLong(templateKey(org, instance), `The deploy of ${instance}`, templates.deploy(org, a), (r: any) =>
        r?.instance?.stopped ? `${instance} stopped at ${r.instance.stopped.app}: ${r.instance.stopped.reason}` : `${instance} deployed`,
      );
      setOutcome(r);
    } catch (err) {
      setError(errorText(err));
    } finally {
      flight.current = false;
      setBusy(null);
      window.dispatchEvent(new Event(TEMPLATES_CHANGED));
    }
  };

  return (
    <Section title="Deploy">
      <form class="form" onSubmit={makePlan} data-testid="deploy-form" autocomplete="off">
        <div class="tpl-where">
          <div class="field">
            <label for="f-deploy-project">Project</label>
            <select
              id="f-deploy-project"
              value={project}
              disabled={projects === null}
              onChange={(e) => setProject((e.currentTarget as HTMLSelectElement).value)}
            >
              {(projects ?? []).map((p) => (
                <option key={p.name} value={p.name}>
                  {p.name}
                </option>
              ))}
              <option value={NEW}>A new project…</option>
            </select>
          </div>
          {project === NEW && <Field label="New project's name" name="deploy-new-project" value={newProject} onInput={setNewProject} required />}
          {project === NEW ? (
            <Field label="Environment" name="deploy-environment" value={env} onInput={setEnv} required />
          ) : (
            <div class="field">
              <label for="f-deploy-environment">Environment</label>
              <select id="f-deploy-environment" value={env} onChange={(e) => setEnv((e.currentTarget as HTMLSelectElement).value)}>
                {envs.map((x) => (
                  <option key={x} value={x}>
                    {x}
                  </option>
                ))}
              </select>
            </div>
          )}
          <Field
            label="Instance name"
            name="deploy-name"
            value={name}
            onInput={setName}
            required
            hint="Names its apps (the main app is just this name) and its secrets (tpl.<name>.<variable>)."
          />
        </div>
        {vars.some((v) => !v.generated) && (
          <fieldset class="tpl-vars">
            <legend>Variables</legend>
            {vars
              .filter((v) => !v.generated)
              .map((v) => (
                <VarField key={v.name} v={v} value={values[v.name] ?? ""} set={(x) => setValues((cur) => ({ ...cur, [v.name]: x }))} />
              ))}
          </fieldset>
        )}
        {vars.some((v) => v.generated) && (
          <p class="muted small" data-testid="generated-note">
            {`Generated at deploy and kept as org secrets, never shown here: ${vars
              .filter((v) => v.generated)
              .map((v) => v.name)
              .join(", ")}.`}
          </p>
        )}
        <ErrorBox error={error} />
        <div class="actions">
          <button type="submit" disabled={busy !== null || !!running} aria-busy={busy === "plan"} data-testid="deploy-plan-button">
            {busy === "plan" ? "Planning…" : "Show the plan"}
          </button>
          <button
            type="button"
            class="primary"
            disabled={!canDeploy}
            aria-busy={busy === "deploy"}
            data-testid="deploy-button"
            onClick={deploy}
          >
            {busy === "deploy" ? "Deploying…" : "Deploy"}
          </button>
        </div>
        {plan && !current && <p class="muted small">The form changed since the plan: show the plan again to deploy.</p>}
      </form>
      {plan && current && <PlanView p={plan} />}
      {running && <Progress org={org} name={name.trim()} what={running.what} />}
      {outcome && <Outcome org={org} r={outcome} />}
    </Section>
  );
}
