// The org's projects, each with its environments and, in each, its apps and
// what their services are doing; projects and environments are made and
// removed here (the daemon refuses to remove one that still runs apps).
import { useCallback, useState } from "preact/hooks";
import * as data from "../data/projects";
import * as stacks from "../data/stacks";
import { useEvents, type DaemonEvent } from "../events";
import { usePoll, useThrottle } from "../live";
import { toast } from "../toast";
import { ActionButton, ActionForm, Empty, ErrorBox, Field, StateGlyph, ago, errorText } from "../ui";
import { useRole } from "../use_role";
import { appPath } from "./app_util";

type Env = data.Env;

function newAppPath(org: string, project: string, environment: string) {
  return `/orgs/${encodeURIComponent(org)}/apps/new?project=${encodeURIComponent(project)}&environment=${encodeURIComponent(environment)}`;
}

function EnvironmentCard({ org, project, env, states, canChange, reload }: { org: string; project: string; env: Env; states: Record<string, string>; canChange: boolean; reload: () => void }) {
  const id = `env-${project}-${env.name}`;
  return (
    <section class="card env" aria-labelledby={id} data-testid={`env-${project}-${env.name}`}>
      <div class="card-head">
        <h3 id={id}>{env.name}</h3>
        <span class="muted">{`stack ${env.stack}`}</span>
        {canChange && (
          <a class="button" href={newAppPath(org, project, env.name)} data-testid={`new-app-${project}-${env.name}`} aria-label={`New app in ${project} ${env.name}`}>
            New app
          </a>
        )}
      </div>
      {env.apps.length === 0 ? (
        <Empty>No apps yet.</Empty>
      ) : (
        <ul class="rows" aria-label={`Apps of ${project} ${env.name}`}>
          {env.apps.map((a) => (
            <li key={a} data-testid={`app-row-${a}`}>
              <a href={appPath(org, a)}>{a}</a> <StateGlyph state={states[a] ?? "not deployed"} testid={`app-row-state-${a}`} />
            </li>
          ))}
        </ul>
      )}
      {env.compose.length > 0 && (
        <p class="muted small">
          {`Compose stacks here: ${env.compose.map((c) => c.name).join(", ")}`}
        </p>
      )}
      {canChange && (
        <div class="actions">
          <ActionButton
            label="Delete environment"
            ariaLabel={`Delete environment ${env.name} of ${project}`}
            danger
            testid={`delete-env-${project}-${env.name}`}
            busyLabel="Deleting…"
            confirm={`Delete the environment ${env.name} of ${project}?`}
            run={async () => {
              await data.removeEnvironment(org, project, env.name);
              toast(`environment ${env.name} of ${project} deleted`);
              reload();
            }}
          />
        </div>
      )}
    </section>
  );
}

function NewEnvironment({ org, project, reload }: { org: string; project: string; reload: () => void }) {
  const [name, setName] = useState("");
  return (
    <ActionForm
      label="Add environment"
      class="form inline compact"
      testid={`new-env-${project}`}
      run={async () => {
        await data.createEnvironment(org, project, name.trim());
        toast(`environment ${name.trim()} added to ${project}`);
        setName("");
        reload();
      }}
    >
      <Field label={`New environment of ${project}`} name={`env-${project}`} value={name} onInput={setName} placeholder="staging" required />
    </ActionForm>
  );
}

function NewProject({ org, reload }: { org: string; reload: () => void }) {
  const [name, setName] = useState("");
  const [description, setDescription] = useState("");
  const [envs, setEnvs] = useState("production");
  return (
    <section class="card" aria-labelledby="new-project-title">
      <div class="card-head">
        <h2 id="new-project-title">New project</h2>
      </div>
      <ActionForm
        label="Create project"
        testid="new-project"
        run={async () => {
          const environments = envs
            .split(/[\s,]+/)
            .map((e) => e.trim())
            .filter(Boolean);
          await data.create(org, name.trim(), description.trim(), environments);
          toast(`project ${name.trim()} created`);
          setName("");
          setDescription("");
          setEnvs("production");
          reload();
        }}
      >
        <Field label="Name" name="project-name" value={name} onInput={setName} required placeholder="shop" hint="Lower-case letters, digits and dashes." />
        <Field label="Description" name="project-description" value={description} onInput={setDescription} />
        <Field label="Environments" name="project-envs" value={envs} onInput={setEnvs} hint="Separated by commas or spaces; production when empty." />
      </ActionForm>
    </section>
  );
}

export function ProjectList({ org }: { org: string }) {
  const role = useRole();
  const [projects, setProjects] = useState<data.Project[] | null>(null);
  const [states, setStates] = useState<Record<string, string>>({});
  const [error, setError] = useState<string | null>(null);
  const load = useCallback(async () => {
    try {
      const list = await data.list(org);
      setProjects(list);
      setError(null);
      // app_list has no service states: each environment's stack has them.
      const next: Record<string, string> = {};
      await Promise.all(
        list.flatMap((p) =>
          p.environments
            .filter((e) => e.apps.length > 0)
            .map(async (e) => {
              try {
                const s = await stacks.status(org, e.stack);
                for (const svc of s?.services ?? []) if (e.apps.includes(svc.service)) next[svc.service] = svc.state;
              } catch {
                // not deployed yet: the apps show as such
              }
            }),
        ),
      );
      setStates(next);
    } catch (e) {
      setError(errorText(e));
    }
  }, [org]);
  usePoll(load, 10000, [org]);
  const soon = useThrottle(load, 3000);
  useEvents(useCallback((batch: DaemonEvent[]) => batch.length > 0 && soon(), []));
  return (
    <div class="page" data-testid="projects">
      <h1>Projects</h1>
      <ErrorBox error={error} />
      {!projects && !error && <p class="loading">Loading…</p>}
      {projects && projects.length === 0 && <Empty>No projects yet.</Empty>}
      {projects?.map((p) => {
        const hid = `project-${p.name}`;
        return (
          <section class="card project" aria-labelledby={hid} key={p.name} data-testid={`project-${p.name}`}>
            <div class="card-head">
              <h2 id={hid}>{p.name}</h2>
              {p.description && <span class="muted">{p.description}</span>}
              <span class="muted small">{`created ${ago(p.created_at)}`}</span>
            </div>
            <div class="envs">
              {p.environments.map((e) => (
                <EnvironmentCard key={e.name} org={org} project={p.name} env={e} states={states} canChange={role.canChange} reload={load} />
              ))}
            </div>
            {role.canChange && (
              <div class="actions">
                <NewEnvironment org={org} project={p.name} reload={load} />
                <ActionButton
                  label="Delete project"
                  ariaLabel={`Delete project ${p.name}`}
                  danger
                  busyLabel="Deleting…"
                  testid={`delete-project-${p.name}`}
                  confirm={`Delete the project ${p.name}?`}
                  run={async () => {
                    await data.remove(org, p.name);
                    toast(`project ${p.name} deleted`);
                    load();
                  }}
                />
              </div>
            )}
          </section>
        );
      })}
      {role.canChange && <NewProject org={org} reload={load} />}
    </div>
  );
}
