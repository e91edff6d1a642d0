// A new app from a container image: the fields app_create takes for one,
// with the daemon's defaults shown; once made, its webhook secret is shown
// this once and the app can be deployed and opened.
import { useState } from "preact/hooks";
import { type Obj } from "../api";
import { runLong } from "../calls";
import { ActionForm, Field, Select, ShownOnce } from "../ui";
import { appPath } from "./app_util";
import type { NewAppFormProps } from "./app_new_forms";
import { listOf, domainsOf } from "./app_fields";
import * as apps from "../data/apps";
import type { ToolArgs } from "../data/call";

export function NewImageAppForm({ org, project, environment }: NewAppFormProps) {
  const [name, setName] = useState("");
  const [image, setImage] = useState("");
  const [port, setPort] = useState("");
  const [replicas, setReplicas] = useState("1");
  const [ports, setPorts] = useState("");
  const [domains, setDomains] = useState("");
  const [command, setCommand] = useState("");
  const [env, setEnv] = useState("");
  const [volumes, setVolumes] = useState("");
  const [health, setHealth] = useState("");
  const [cpus, setCpus] = useState("");
  const [memory, setMemory] = useState("");
  const [user, setUser] = useState("");
  const [workdir, setWorkdir] = useState("");
  const [onChange, setOnChange] = useState<NonNullable<ToolArgs<"app_create">["secret_on_change"]>>("roll");
  const [deploy, setDeploy] = useState(true);
  const [made, setMade] = useState<Obj | null>(null);
  if (made)
    return (
      <section class="card" aria-labelledby="made-title" data-testid="app-made">
        <div class="card-head">
          <h2 id="made-title">{`${made.app.name} is made`}</h2>
        </div>
        {made.warning && <p class="note">{made.warning}</p>}
        {made.deployment && <p role="status" data-testid="made-deployment">{`Deployment #${made.deployment.id} is ${made.deployment.status}.`}</p>}
        <p>{`Its webhook (POST ${made.app.webhook}) deploys it when called with this secret.`}</p>
        <ShownOnce label="The webhook secret." value={made.webhook_secret} />
        <div class="actions">
          <a class="button primary" href={appPath(org, made.app.name)} data-testid="open-app">
            Open the app
          </a>
        </div>
      </section>
    );
  return (
    <ActionForm
      label="Create app"
      testid="new-image-app"
      run={async () => {
        const args: ToolArgs<"app_create"> = { name: name.trim(), project, environment, source: { image: image.trim() } };
        if (port.trim()) args.port = Number(port);
        if (replicas.trim()) args.replicas = Number(replicas);
        const p = listOf(ports);
        if (p.length) args.ports = p;
        const dom = domainsOf(domains);
        if (dom.length) args.domains = dom;
        if (command.trim()) args.command = command.trim();
        if (env.trim()) args.env = env;
        const vols = listOf(volumes);
        if (vols.length) args.volumes = vols;
        if (health.trim()) args.healthcheck = { test: ["CMD-SHELL", health.trim()] };
        if (cpus.trim() || memory.trim()) args.resources = { ...(cpus.trim() ? { cpus: cpus.trim() } : {}), ...(memory.trim() ? { memory: memory.trim() } : {}) };
        if (user.trim()) args.user = user.trim();
        if (workdir.trim()) args.working_dir = workdir.trim();
        if (onChange !== "roll") args.secret_on_change = onChange;
        if (deploy) args.deploy = true;
        const r = await apps.create(org, args);
        const d = r?.deployment;
        if (d?.id) {
          // Followed here so its outcome lands as a note wherever the person goes.
          const what = `Deploy of ${r.app.name}`;
          void runLong(`app:${org}/${r.app.name}`, what, waitFor(org, r.app.name, d.id), (x) => `${what}: ${x?.status ?? "finished"}`).catch(() => {});
        }
        setMade(r);
      }}
    >
      <Field label="Name" name="app-name" value={name} onInput={setName} required placeholder="web" hint="Lower-case letters, digits and dashes, unique in the org; the service's name in its stack." />
      <Field
        label="Image"
        name="app-image"
        value={image}
        onInput={setImage}
        required
        placeholder="docker:nginx:1.27"
        hint="With its registry's prefix: docker:NAME[:TAG], ghcr:OWNER/NAME, quay:, oci:HOST/PATH, registry:APP for the org's builds; no prefix for an image already on the host."
      />
      <Field label="Port" name="app-port" type="number" value={port} onInput={setPort} hint="The port the app listens on; domains go to it." />
      <Field label="Replicas" name="app-replicas" type="number" value={replicas} onInput={setReplicas} hint="0 to 100; 1 when empty." />
      <Field label="Published ports" name="app-ports" value={ports} onInput={setPorts} placeholder="127.0.0.1:8080:80" hint="Host ports in compose syntax, separated by spaces or commas; load-balanced over healthy replicas." />
      <Field label="Domains" name="app-domains" value={domains} onInput={setDomains} placeholder="shop.example.com" hint="Host names (host/path), separated by spaces or commas; served by the ingress on the app's port." />
      <Field label="Command" name="app-command" value={command} onInput={setCommand} hint="A command line instead of the image's own." />
      <div class="field">
        <label for="f-app-env">Environment variables</label>
        <textarea id="f-app-env" rows={4} value={env} placeholder="KEY=value" aria-describedby="f-app-env-hint" onInput={(e) => setEnv((e.currentTarget as HTMLTextAreaElement).value)} />
        <small id="f-app-env-hint" class="hint">
          .env lines; KEY={"${{secret.NAME}}"} for an org secret.
        </small>
      </div>
      <details class="more">
        <summary>More settings</summary>
        <Field label="Volumes" name="app-volumes" value={volumes} onInput={setVolumes} placeholder="data:/var/lib/app" hint="Named volumes, NAME:/path[:ro], separated by spaces or commas; no host paths." />
        <Field label="Health check command" name="app-health" value={health} onInput={setHealth} hint="Run in the replica with a shell; healthy when it exits 0. None when empty." />
        <Field label="CPUs per replica" name="app-cpus" value={cpus} onInput={setCpus} placeholder="2" hint="No limit when empty." />
        <Field label="Memory per replica" name="app-memory" value={memory} onInput={setMemory} placeholder="512m" hint="512m, 2g, 2GiB or bytes; no limit when empty." />
        <Field label="User" name="app-user" value={user} onInput={setUser} hint="The user it runs as (uid[:gid] on an OCI image); the image's when empty." />
        <Field label="Working directory" name="app-workdir" value={workdir} onInput={setWorkdir} hint="The image's when empty." />
        <Select label="When a secret it uses changes" name="app-secret-change" value={onChange} options={["roll", "restart", "none"]} onChange={setOnChange} />
        <small class="hint">roll (the default) replaces the replicas one by one; restart restarts each in place; none leaves them until they next start.</small>
      </details>
      <label class="check">
        <input type="checkbox" checked={deploy} onChange={(e) => setDeploy((e.currentTarget as HTMLInputElement).checked)} data-testid="deploy-now" /> Deploy it right away
      </label>
    </ActionForm>
  );
}

// A deployment followed to its end through its log (read on from where the
// last read stopped); its final record.
export async function waitFor(org: string, name: string, id: number): Promise<Obj> {
  let offset = 0;
  for (;;) {
    const r = await apps.deploymentLog(org, name, id, offset);
    if (r?.finished) return r.deployment;
    if (typeof r?.offset === "number" && r.offset > offset) offset = r.offset;
    else await new Promise((ok) => window.setTimeout(ok, 1500));
  }
}
