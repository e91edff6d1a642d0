// A new app: from an image, a database, or a git repository, into a
// project's environment (from the address's ?project=&environment=).
import { useState } from "preact/hooks";
import { Lazy, type Loader } from "../lazy";
import { useLocation } from "../router";

type Kind = { kind: string; text: string; hint: string; load: Loader; name: string };

const KINDS: Kind[] = [
  { kind: "image", text: "Image", hint: "a container image from a registry", load: () => import("./app_new_image"), name: "NewImageAppForm" },
  { kind: "database", text: "Database", hint: "a managed database", load: () => import("./app_new_database"), name: "NewDatabaseForm" },
  { kind: "git", text: "Git repository", hint: "built from a repository", load: () => import("./app_new_git"), name: "NewGitAppForm" },
];

export function NewApp({ org }: { org: string }) {
  const loc = useLocation();
  const project = loc.query.get("project") ?? "";
  const environment = loc.query.get("environment") ?? "production";
  const [kind, setKind] = useState(loc.query.get("kind") ?? "image");
  const current = KINDS.find((k) => k.kind === kind) ?? KINDS[0];
  return (
    <div class="page" data-testid="new-app">
      <p class="crumbs">
        <a href={`/orgs/${encodeURIComponent(org)}/projects`}>Projects</a> /
      </p>
      <h1>New app</h1>
      <fieldset class="kinds" data-testid="app-kind">
        <legend>What the app runs</legend>
        {KINDS.map((k) => (
          <label class="check" key={k.kind}>
            <input type="radio" name="app-kind" value={k.kind} checked={k.kind === current.kind} onChange={() => setKind(k.kind)} data-testid={`kind-${k.kind}`} />
            {` ${k.text}`} <span class="muted small">{`(${k.hint})`}</span>
          </label>
        ))}
      </fieldset>
      <Lazy key={current.kind} load={current.load} name={current.name} props={{ org, project, environment }} />
    </div>
  );
}
