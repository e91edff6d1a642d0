// A new app built from a git repository: its URL, branch and build
// settings. Once made, what goes into the forge is shown: the webhook's
// address and its secret (app_create's answer, shown this once and gone
// when the page is left), and for an SSH URL a deploy key whose public half
// the daemon gives (the private half stays an org secret).
import { useState } from "preact/hooks";
import { type Obj } from "../api";
import { ActionButton, ActionForm, Field, Section, Select, ShownOnce } from "../ui";
import { useRole } from "../use_role";
import type { NewAppFormProps } from "./app_new_forms";
import { appPath } from "./app_util";
import * as apps from "../data/apps";
import type { ToolArgs } from "../data/call";

const BUILDERS = ["railpack", "nixpacks", "dockerfile", "buildpacks"];

const sshUrl = (u: string) => /^(ssh:\/\/|[\w.-]+@[\w.-]+:)/.test(u.trim());

function CopyLine({ label, value, testid }: { label: string; value: string; testid: string }) {
  return (
    <div class="field">
      <span class="label">{label}</span>
      <div class="copy-line">
        <code data-testid={testid}>{value}</code>{" "}
        <button type="button" aria-label={`Copy the ${label.toLowerCase()}`} onClick={() => navigator.clipboard?.writeText(value)}>
          Copy
        </button>
      </div>
    </div>
  );
}

function Made({ org, app, secret, warning }: { org: string; app: Obj; secret: string; warning: string | null }) {
  const [key, setKey] = useState<string | null>(null);
  const name = String(app.name);
  const url = String(app.source?.git?.url ?? "");
  const hook = `${window.location.origin}${app.webhook ?? `/api/v1/webhooks/${org}/${name}`}`;
  return (
    <Section title={`${name} is made`}>
      <div data-testid="git-made">
        {warning && <p class="note">{warning}</p>}
        <p>In the repository's settings on the forge, add a webhook for push (and pull request) events:</p>
        <CopyLine label="Webhook URL" value={hook} testid="webhook-url" />
        <p class="muted small">Content type application/json; GitHub, Gitea and Forgejo take the secret as is, GitLab as its secret token.</p>
        {secret ? <ShownOnce label="The webhook's secret." value={secret} /> : <p class="note">The daemon gave no webhook secret.</p>}
        {sshUrl(url) && (
          <>
            <p>The repository is fetched over SSH: add a read-only deploy key to it.</p>
            {key === null ? (
              <ActionButton
                label="Make a deploy key"
                testid="deploy-key"
                busyLabel="Making…"
                run={async () => {
                  const r: Obj = await apps.deployKey(org, name);
                  setKey(String(r?.public_key ?? ""));
                }}
              />
            ) : (
              <CopyLine label="Deploy key (public)" value={key} testid="deploy-key-public" />
            )}
          </>
        )}
        <p>
          <a href={appPath(org, name)} data-testid="go-to-app">{`Go to ${name}`}</a>
        </p>
      </div>
    </Section>
  );
}

export function NewGitAppForm({ org, project, environment }: NewAppFormProps) {
  const role = useRole();
  const [name, setName] = useState("");
  const [url, setUrl] = useState("");
  const [ref, setRef] = useState("main");
  const [subdir, setSubdir] = useState("");
  const [builder, setBuilder] = useState("railpack");
  const [dockerfile, setDockerfile] = useState("");
  const [port, setPort] = useState("");
  const [token, setToken] = useState("");
  const [previews, setPreviews] = useState(false);
  const [deploy, setDeploy] = useState(true);
  const [made, setMade] = useState<{ app: Obj; secret: string; warning: string | null } | null>(null);
  if (role.known && !role.canChange) return <p class="note">Viewers cannot create apps.</p>;
  if (!project) return <p class="note">Open this page from a project to choose where the app goes.</p>;
  if (made) return <Made org={org} app={made.app} secret={made.secret} warning={made.warning} />;
  return (
    <ActionForm
      label="Create the app"
      testid="new-git-app"
      run={async () => {
        const git: Obj = { url: url.trim(), ref: ref.trim() || "main" };
        if (subdir.trim()) git.subdir = subdir.trim();
        if (token.trim()) git.auth = { token_secret: token.trim() };
        const b: Obj = { type: builder };
        if (builder === "dockerfile" && dockerfile.trim()) b.path = dockerfile.trim();
        const args: ToolArgs<"app_create"> = { name: name.trim(), project, environment, source: { git }, build: { builder: b }, deploy };
        if (port.trim()) args.port = Number(port.trim());
        if (previews) args.previews = { enabled: true };
        const r: Obj = await apps.create(org, args);
        setMade({ app: r?.app ?? { name: name.trim() }, secret: String(r?.webhook_secret ?? ""), warning: r?.warning ?? null });
      }}
    >
      <p class="muted small">{`Into ${project} / ${environment}.`}</p>
      <Field label="Name" name="git_name" value={name} onInput={setName} required />
      <Field label="Repository URL" name="git_url" value={url} onInput={setUrl} required placeholder="https://github.com/owner/repo.git or git@github.com:owner/repo.git" />
      <Field label="Branch" name="git_ref" value={ref} onInput={setRef} hint="A branch, tag or commit; pushes to this branch deploy." />
      <Field label="Subdirectory" name="git_subdir" value={subdir} onInput={setSubdir} />
      <Select label="Builder" name="git_builder" value={builder} options={BUILDERS} onChange={setBuilder} />
      {builder === "dockerfile" && <Field label="Dockerfile" name="git_dockerfile" value={dockerfile} onInput={setDockerfile} placeholder="Dockerfile" />}
      <Field label="Port" name="git_port" type="number" value={port} onInput={setPort} hint="The port the app listens on." />
      <Field label="Token secret" name="git_token" value={token} onInput={setToken} hint="For a private HTTPS repository: the name of the org secret holding its token." />
      <label class="check">
        <input type="checkbox" checked={previews} onChange={(e) => setPreviews((e.currentTarget as HTMLInputElement).checked)} /> A preview for each pull request
      </label>
      <label class="check">
        <input type="checkbox" checked={deploy} onChange={(e) => setDeploy((e.currentTarget as HTMLInputElement).checked)} /> Deploy now
      </label>
    </ActionForm>
  );
}
