// The org's settings and secrets. A secret's value goes from the form to
// secret_set and nowhere else: never shown, kept or logged, and dropped
// from the form once it is sent or the page is left.
import { useEffect, useState } from "preact/hooks";
import type { Obj } from "../api";
import { ConfirmByTyping } from "../dialog";
import { ActionButton, ActionForm, ErrorBox, Field, Section, Table, ago, errorText } from "../ui";
import { useRole } from "../use_role";
import * as secrets from "../data/secrets";
import * as orgs from "../data/orgs";
import type { ToolArgs } from "../data/call";

// secret_set takes the value's bytes as base64 (the text as UTF-8).
function base64(text: string): string {
  let bin = "";
  for (const b of new TextEncoder().encode(text)) bin += String.fromCharCode(b);
  return btoa(bin);
}

export function OrgSettings({ org }: { org: string }) {
  return (
    <div class="page">
      <h1>Settings</h1>
      <OrgFacts org={org} />
      <Secrets org={org} />
    </div>
  );
}

function show(v: unknown): string {
  if (v === null || v === undefined) return "—";
  if (typeof v === "object") return JSON.stringify(v);
  return String(v);
}

// org_get for everyone; the limits org_update changes are a platform
// admin's (the daemon refuses others), so only they get the form.
function OrgFacts({ org }: { org: string }) {
  const role = useRole();
  const [o, setO] = useState<Obj | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [n, setN] = useState(0);
  const [cpus, setCpus] = useState("");
  const [memory, setMemory] = useState("");
  const [disk, setDisk] = useState("");
  const [instances, setInstances] = useState("");
  useEffect(() => {
    orgs
      .get(org)
      .then((r) => (setO(r), setError(null)))
      .catch((e) => setError(errorText(e)));
  }, [org, n]);
  return (
    <Section title="The org">
      <ErrorBox error={error} />
      {o && (
        <dl class="facts" data-testid="org-facts">
          {Object.entries(o).map(([k, v]) => [<dt key={`${k}-t`}>{k}</dt>, <dd key={`${k}-d`}>{show(v)}</dd>])}
        </dl>
      )}
      {role.platformAdmin && (
        <ActionForm
          label="Change the limits"
          testid="org-update"
          run={async () => {
            const args: ToolArgs<"org_update"> = { org };
            const num = (s: string) => (s.trim() === "none" ? "none" : Number(s));
            if (cpus.trim()) args.cpus = num(cpus);
            if (memory.trim()) args.memory = memory.trim();
            if (disk.trim()) args.disk = disk.trim();
            if (instances.trim()) args.instances = num(instances);
            await orgs.update(args);
            setN((x) => x + 1);
          }}
        >
          <Field label="CPUs (or none)" name="org-cpus" value={cpus} onInput={setCpus} />
          <Field label="Memory (e.g. 16GiB, or none)" name="org-memory" value={memory} onInput={setMemory} />
          <Field label="Disk (e.g. 200GiB, or none)" name="org-disk" value={disk} onInput={setDisk} />
          <Field label="Instances (or none)" name="org-instances" value={instances} onInput={setInstances} />
        </ActionForm>
      )}
    </Section>
  );
}

function Secrets({ org }: { org: string }) {
  const role = useRole();
  const [rows, setRows] = useState<Obj[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [actionError, setActionError] = useState<string | null>(null);
  const [n, setN] = useState(0);
  const [name, setName] = useState("");
  const [value, setValue] = useState("");
  const [inspected, setInspected] = useState<Obj | null>(null);
  const [saved, setSaved] = useState<string | null>(null);
  useEffect(() => {
    secrets
      .list(org)
      .then((r) => (setRows(Array.isArray(r?.secrets) ? r.secrets : []), setError(null)))
      .catch((e) => setError(errorText(e)));
  }, [org, n]);
  return (
    <Section title="Secrets">
      <p class="muted">Names and versions only: a value is never shown once set.</p>
      <ErrorBox error={error} />
      {rows && (
        <Table
          label="Secrets"
          testid="secrets"
          rows={rows}
          rowKey={(s) => String(s.name)}
          rowTestid={(s) => `secret-${s.name}`}
          empty="No secret yet."
          columns={[
            { label: "Name", head: true, cell: (s) => String(s.name) },
            { label: "Version", num: true, cell: (s) => String(s.version ?? "") },
            { label: "Driver", wide: true, cell: (s) => String(s.driver ?? "") },
            { label: "Changed", cell: (s) => ago(s.updated_at) },
            {
              label: "Actions",
              cell: (s) => (
                <span class="actions">
                  <ActionButton
                    label="Inspect"
                    ariaLabel={`Inspect ${s.name}`}
                    onError={setActionError}
                    run={async () => setInspected(await secrets.inspect(org, { name: s.name }))}
                  />
                  {role.canChange && (
                    <ConfirmByTyping
                      label="Delete"
                      title={`Delete the secret ${s.name}`}
                      word={String(s.name)}
                      action="Delete"
                      testid={`secret-delete-${s.name}`}
                      run={async () => {
                        await secrets.remove(org, { name: s.name });
                        setInspected(null);
                        setN((x) => x + 1);
                      }}
                    />
                  )}
                </span>
              ),
            },
          ]}
        />
      )}
      <ErrorBox error={actionError} />
      {inspected && (
        <pre class="log" data-testid="secret-inspect">
          {JSON.stringify(inspected, null, 2)}
        </pre>
      )}
      {role.canChange && (
        <ActionForm
          label="Set the secret"
          testid="secret-form"
          run={async () => {
            const n0 = name.trim();
            if (!n0) throw new Error("name the secret first");
            const r = await secrets.set(org, { name: n0, value: base64(value) });
            setValue("");
            setSaved(`${n0} is now at version ${r?.version ?? "?"}.`);
            setN((x) => x + 1);
          }}
        >
          <Field label="Name" name="secret-name" value={name} onInput={setName} required />
          <Field label="Value" name="secret-value" type="password" autocomplete="off" value={value} onInput={setValue} required />
        </ActionForm>
      )}
      {saved && (
        <p role="status" data-testid="secret-saved">
          {saved}
        </p>
      )}
    </Section>
  );
}
