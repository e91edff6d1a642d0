// An app's settings: replicas, ports, domains, health check and resources
// changed in place (app_update), the whole definition edited as YAML and
// applied after its plan is shown (app_export, app_apply), and the app
// deleted once its name is typed.
import { useEffect, useRef, useState } from "preact/hooks";
import { type Obj } from "../api";
import { ConfirmByTyping } from "../dialog";
import { EditorBox } from "../editor_box";
import { navigate } from "../router";
import { toast } from "../toast";
import { ActionForm, Empty, ErrorBox, Field, Section, errorText } from "../ui";
import { useRole } from "../use_role";
import { domainsOf, domainsText, listOf } from "./app_fields";
import type { AppTabProps } from "./app_tab";
import * as apps from "../data/apps";

function healthTest(h: unknown): string {
  const t = (h as Obj | null)?.test;
  if (Array.isArray(t)) return (t[0] === "CMD-SHELL" || t[0] === "CMD" ? t.slice(1) : t).join(" ");
  return typeof t === "string" ? t : "";
}

// Drawn again from the app as stored after each change (keyed by its
// update time); what the save answered is kept by the tab, above it.
function SettingsForm({ org, name, app, reload, canChange, setNote }: AppTabProps & { canChange: boolean; setNote: (n: string | null) => void }) {
  const [replicas, setReplicas] = useState(String(app.replicas ?? 1));
  const [port, setPort] = useState(app.port != null ? String(app.port) : "");
  const [ports, setPorts] = useState((app.ports ?? []).join(", "));
  const [domains, setDomains] = useState(domainsText(app.domains));
  const [health, setHealth] = useState(healthTest(app.healthcheck));
  const [interval, setHealthInterval] = useState(String(app.healthcheck?.interval ?? ""));
  const [cpus, setCpus] = useState(app.resources?.cpus != null ? String(app.resources.cpus) : "");
  const [memory, setMemory] = useState(app.resources?.memory != null ? String(app.resources.memory) : "");
  const [deploy, setDeploy] = useState(true);
  const patch = (): apps.Changes => {
    const p: apps.Changes = {};
    const n = Number(replicas);
    if (!Number.isInteger(n) || n < 0 || n > 100) throw new Error("replicas is a whole number from 0 to 100");
    if (n !== (app.replicas ?? 1)) p.replicas = n;
    const prt = port.trim() ? Number(port) : null;
    if (prt !== (app.port ?? null)) p.port = prt;
    const ps = listOf(ports);
    if (ps.join(",") !== (app.ports ?? []).join(",")) p.ports = ps;
    if (domains.trim() !== domainsText(app.domains)) p.domains = domainsOf(domains);
    if (health.trim() !== healthTest(app.healthcheck) || interval.trim() !== String(app.healthcheck?.interval ?? "")) {
      p.healthcheck = health.trim() ? { test: ["CMD-SHELL", health.trim()], ...(interval.trim() ? { interval: interval.trim() } : {}) } : null;
    }
    const c = cpus.trim() || null;
    const m = memory.trim() || null;
    if (c !== (app.resources?.cpus != null ? String(app.resources.cpus) : null) || m !== (app.resources?.memory != null ? String(app.resources.memory) : null)) {
      p.resources = c || m ? { cpus: c, memory: m } : null;
    }
    return p;
  };
  const fields = (
    <>
      <Field label="Replicas" name="set-replicas" type="number" value={replicas} onInput={setReplicas} hint="0 to 100." />
      <Field label="Port" name="set-port" type="number" value={port} onInput={setPort} hint="The port the app listens on; empty for the image's." />
      <Field label="Published ports" name="set-ports" value={ports} onInput={setPorts} hint="Compose syntax (127.0.0.1:8080:80), separated by commas." />
      <Field label="Domains" name="set-domains" value={domains} onInput={setDomains} hint="host or host/path, separated by commas." />
      <Field label="Health check command" name="set-health" value={health} onInput={setHealth} hint="Run in the replica with a shell; healthy when it exits 0. Empty for none." />
      <Field label="Health check interval" name="set-interval" value={interval} onInput={setHealthInterval} placeholder="30s" />
      <Field label="CPUs per replica" name="set-cpus" value={cpus} onInput={setCpus} placeholder="2" hint="Empty for no limit." />
      <Field label="Memory per replica" name="set-memory" value={memory} onInput={setMemory} placeholder="512m" hint="512m, 2g, 2GiB or bytes; empty for no limit." />
    </>
  );
  if (!canChange)
    return (
      <dl class="facts" data-testid="settings-facts">
        <dt>Replicas</dt>
        <dd>{replicas}</dd>
        <dt>Port</dt>
        <dd>{port || "the image's"}</dd>
        <dt>Published ports</dt>
        <dd>{ports || "none"}</dd>
        <dt>Domains</dt>
        <dd>{domains || "none"}</dd>
        <dt>Health check</dt>
        <dd>{health ? `${health}${interval ? ` every ${interval}` : ""}` : "none"}</dd>
        <dt>Resources per replica</dt>
        <dd>{`${cpus || "no"} CPU limit, ${memory || "no"} memory limit`}</dd>
      </dl>
    );
  return (
    <>
      <ActionForm
        label="Save settings"
        testid="settings-form"
        run={async () => {
          setNote(null);
          const p = patch();
          if (Object.keys(p).length === 0) {
            setNote("Nothing changed.");
            return;
          }
          const r = await apps.update(org, name, p, deploy);
          setNote(`Saved${r?.deployment ? `; deployment #${r.deployment.id} is ${r.deployment.status}` : "; it takes effect at the next deploy"}.${r?.warning ? ` ${r.warning}` : ""}`);
          reload();
        }}
      >
        {fields}
        <label class="check">
          <input type="checkbox" checked={deploy} onChange={(e) => setDeploy((e.currentTarget as HTMLInputElement).checked)} data-testid="settings-deploy" /> Deploy after saving
        </label>
      </ActionForm>
    </>
  );
}

type Plan = { valid: boolean; errors: { line?: number; column?: number; message: string }[]; action?: string; changes?: string[]; removals?: string[]; diff?: string; warning?: string };

function Manifest({ org, name, reload, canChange }: { org: string; name: string; reload: () => void; canChange: boolean }) {
  const [text, setText] = useState<string | null>(null);
  const [reset, setReset] = useState(0);
  const [error, setError] = useState<string | null>(null);
  const [plan, setPlan] = useState<{ text: string; plan: Plan } | null>(null);
  const [removals, setRemovals] = useState(false);
  const [note, setNote] = useState<string | null>(null);
  const current = useRef("");
  const load = () =>
    apps
      .exportDefinition(org, name)
      .then((r) => {
        current.current = String(r?.definition ?? "");
        setText(current.current);
        setReset((n) => n + 1);
        setError(null);
      })
      .catch((e) => setError(errorText(e)));
  useEffect(() => {
    load();
  }, [org, name]);
  if (text === null) return error ? <ErrorBox error={error} /> : <p class="loading">Loading…</p>;
  const planned = plan && plan.text === current.current ? plan.plan : null;
  return (
    <div data-testid="manifest">
      <EditorBox
        id="app-manifest"
        label={`Definition of ${name} (YAML)`}
        value={text}
        reset={reset}
        readOnly={!canChange}
        language="yaml"
        testid="manifest-editor"
        problems={(planned?.errors ?? []).filter((e) => e.line).map((e) => ({ line: e.line!, column: e.column, message: e.message }))}
        onChange={(t) => {
          current.current = t;
          setNote(null);
        }}
      />
      {canChange && (
        <div class="actions">
          <ActionForm
            label="Show the plan"
            class="form inline compact"
            testid="manifest-plan"
            run={async () => {
              const t = current.current;
              const r: Plan = await apps.apply(org, t, { dry_run: true });
              setPlan({ text: t, plan: r });
            }}
          />
          <button type="button" class="ghost" onClick={load}>
            Reload
          </button>
        </div>
      )}
      {plan && plan.text !== current.current && <p class="muted">The text changed since its plan: show the plan again before applying.</p>}
      {planned && (
        <div class="plan" data-testid="manifest-plan-result" role="status">
          {!planned.valid && (
            <ul class="rows">
              {planned.errors.map((e, i) => (
                <li key={i} class="error-text">{`${e.line ? `line ${e.line}${e.column ? `:${e.column}` : ""}: ` : ""}${e.message}`}</li>
              ))}
            </ul>
          )}
          {planned.valid && (
            <>
              <p>{`${planned.action ?? "apply"}: ${(planned.changes ?? []).length ? (planned.changes ?? []).join("; ") : "no change"}`}</p>
              {(planned.removals ?? []).length > 0 && <p class="note">{`It removes: ${planned.removals!.join("; ")}`}</p>}
              {planned.warning && <p class="note">{planned.warning}</p>}
              {planned.diff && <pre class="diff-text">{planned.diff}</pre>}
              {(planned.removals ?? []).length > 0 && (
                <label class="check">
                  <input type="checkbox" checked={removals} onChange={(e) => setRemovals((e.currentTarget as HTMLInputElement).checked)} /> Remove these
                </label>
              )}
              <ActionForm
                label="Apply"
                class="form inline compact"
                testid="manifest-apply"
                run={async () => {
                  const r = await apps.apply(org, plan!.text, { allow_removals: removals });
                  current.current = String(r?.definition ?? plan!.text);
                  setText(current.current);
                  setReset((n) => n + 1);
                  setPlan(null);
                  setNote(`Applied; it takes effect at the next deploy.${r?.warning ? ` ${r.warning}` : ""}`);
                  reload();
                }}
              />
            </>
          )}
        </div>
      )}
      {note && (
        <p class="note" role="status" data-testid="manifest-applied">
          {note}
        </p>
      )}
    </div>
  );
}

export function SettingsTab(props: AppTabProps) {
  const { org, name } = props;
  const role = useRole();
  const [note, setNote] = useState<string | null>(null);
  return (
    <div data-testid="app-settings">
      <Section title="Settings">
        <SettingsForm key={props.app.updated_at} {...props} canChange={role.canChange} setNote={setNote} />
        {note && (
          <p class="note" role="status" data-testid="settings-saved">
            {note}
          </p>
        )}
      </Section>
      <Section title="Definition">
        <Manifest org={org} name={name} reload={props.reload} canChange={role.canChange} />
      </Section>
      {role.canChange ? (
        <Section title="Delete">
          <p>The app's service leaves its stack, its deployments and webhook secret go. Named volumes are kept.</p>
          <ConfirmByTyping
            label="Delete app"
            title={`Delete the app ${name}`}
            word={name}
            action="Delete the app"
            testid="delete-app"
            run={async () => {
              await apps.remove(org, name);
              toast(`${name} deleted`);
              navigate(`/orgs/${encodeURIComponent(org)}/projects`);
            }}
          >
            <p>{`Every replica of ${name} stops and is deleted.`}</p>
          </ConfirmByTyping>
        </Section>
      ) : (
        <Empty>Changing and deleting the app is for members of the org.</Empty>
      )}
    </div>
  );
}
