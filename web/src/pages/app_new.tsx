// A new app: from an image, a database, or a git repository, into a
// project's environment (from the address's ?project=&environment=, or
// chosen here). Each kind's form is its own chunk.
import { useEffect, useState } from "preact/hooks";
import * as projectsData from "../data/projects";
import { Lazy, type Loader } from "../lazy";
import { useLocation } from "../router";
import { Empty, ErrorBox, errorText } from "../ui";
import { useRole } from "../use_role";

type Kind = { kind: string; text: string; hint: string; load: Loader; name: string };

const KINDS: Kind[] = [
  { kind: "image", text: "Image", hint: "a container image from a registry", load: () => import("./app_new_image"), name: "NewImageAppForm" },
  { kind: "database", text: "Database", hint: "a managed database", load: () => import("./app_new_database"), name: "NewDatabaseForm" },
  { kind: "git", text: "Git repository", hint: "built from a repository", load: () => import("./app_new_git"), name: "NewGitAppForm" },
];

type Project = { name: string; environments: { name: string }[] };

export function NewApp({ org }: { org: string }) {
  const role = useRole();
  const loc = useLocation();
  const [project, setProject] = useState(loc.query.get("project") ?? "");
  const [environment, setEnvironment] = useState(loc.query.get("environment") ?? "");
  const [projects, setProjects] = useState<Project[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [kind, setKind] = useState("image");
  useEffect(() => {
    projectsData
      .list(org)
      .then((list) => {
        setProjects(list);
        if (!project && list[0]) setProject(list[0].name);
      })
      .catch((e) => setError(errorText(e)));
  }, [org]);
  const envs = projects?.find((p) => p.name === project)?.environments.map((e) => e.name) ?? [];
  const env = environment && envs.includes(environment) ? environment : envs.includes("production") ? "production" : envs[0] ?? environment;
  const current = KINDS.find((k) => k.kind === kind) ?? KINDS[0];
  const orgPath = `/orgs/${encodeURIComponent(org)}`;
  return (
    <div class="page" data-testid="new-app">
      <p class="crumbs">
        <a href={`${orgPath}/projects`}>Projects</a> /
      </p>
      <h1>New app</h1>
      <ErrorBox error={error} />
      {role.known && !role.canChange && <Empty>Making apps is for members of the org.</Empty>}
      {role.canChange && projects && projects.length === 0 && (
        <Empty>
          There is no project yet: <a href={`${orgPath}/projects`}>make one first</a>.
        </Empty>
      )}
      {role.canChange && projects && projects.length > 0 && (
        <div class="form inline">
          <div class="field">
            <label for="f-new-project">Project</label>
            <select id="f-new-project" value={project} onChange={(e) => setProject((e.currentTarget as HTMLSelectElement).value)} data-testid="new-app-project">
              {projects.map((p) => (
                <option key={p.name} value={p.name}>
                  {p.name}
                </option>
              ))}
            </select>
          </div>
          <div class="field">
            <label for="f-new-environment">Environment</label>
            <select id="f-new-environment" value={env} onChange={(e) => setEnvironment((e.currentTarget as HTMLSelectElement).value)} data-testid="new-app-environment">
              {envs.map((e) => (
                <option key={e} value={e}>
                  {e}
                </option>
              ))}
            </select>
          </div>
        </div>
      )}
      {role.canChange && (
        <fieldset class="kinds" data-testid="app-kind">
          <legend>What the app runs</legend>
          {KINDS.map((k) => (
            <label class="check" key={k.kind}>
              <input type="radio" name="app-kind" value={k.kind} checked={k.kind === current.kind} onChange={() => setKind(k.kind)} data-testid={`kind-${k.kind}`} />
              {` ${k.text} `}
              <span class="muted small">{`(${k.hint})`}</span>
            </label>
          ))}
        </fieldset>
      )}
      {role.canChange && project && env && <Lazy key={current.kind} load={current.load} name={current.name} props={{ org, project, environment: env }} />}
    </div>
  );
}
