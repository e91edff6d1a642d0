// An app's environment as .env text, saved whole; org secrets go in by
// reference (${{secret.NAME}}), and a new secret can be made here. A
// secret's value lives only in its field until it is sent, and is gone from
// the page once saved.
import { useEffect, useRef, useState } from "preact/hooks";
import { toast } from "../toast";
import { ActionForm, Empty, ErrorBox, Field, Section, errorText } from "../ui";
import { useRole } from "../use_role";
import { base64 } from "./app_fields";
import type { AppTabProps } from "./app_tab";
import * as apps from "../data/apps";
import * as secretsData from "../data/secrets";

function NewSecret({ org, onMade }: { org: string; onMade: (name: string) => void }) {
  const [name, setName] = useState("");
  const [value, setValue] = useState("");
  return (
    <ActionForm
      label="Save secret"
      class="form inline"
      testid="new-secret"
      run={async () => {
        const n = name.trim();
        const r = await secretsData.set(org, { name: n, value: base64(value) });
        setValue("");
        setName("");
        toast(`secret ${n} saved${r?.version ? ` (version ${r.version})` : ""}`);
        onMade(n);
      }}
    >
      <Field label="Secret name" name="secret-name" value={name} onInput={setName} required placeholder="API_TOKEN" />
      <Field label="Value" name="secret-value" type="password" autocomplete="off" value={value} onInput={setValue} required hint="Not shown again once saved." />
    </ActionForm>
  );
}

export function EnvironmentTab({ org, name, reload }: AppTabProps) {
  const role = useRole();
  const [text, setText] = useState<string | null>(null);
  const [saved, setSaved] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [secrets, setSecrets] = useState<string[]>([]);
  const [secretsError, setSecretsError] = useState<string | null>(null);
  const [pick, setPick] = useState("");
  const [deploy, setDeploy] = useState(false);
  const [note, setNote] = useState<string | null>(null);
  const area = useRef<HTMLTextAreaElement>(null);
  const readSecrets = async () => {
    try {
      const r = await secretsData.list(org);
      const names: string[] = (Array.isArray(r?.secrets) ? r.secrets : []).map((s: { name: string }) => s.name).sort();
      setSecrets(names);
      setSecretsError(null);
    } catch (e) {
      setSecretsError(errorText(e));
    }
  };
  useEffect(() => {
    apps
      .envGet(org, name)
      .then((r) => {
        setText(String(r?.env ?? ""));
        setSaved(String(r?.env ?? ""));
      })
      .catch((e) => setError(errorText(e)));
    readSecrets();
  }, [org, name]);
  const insert = (secret: string) => {
    const ref = `\${{secret.${secret}}}`;
    const el = area.current;
    const cur = text ?? "";
    const at = el ? el.selectionStart ?? cur.length : cur.length;
    const end = el ? el.selectionEnd ?? at : at;
    setText(cur.slice(0, at) + ref + cur.slice(end));
    window.requestAnimationFrame(() => {
      if (!el) return;
      el.focus();
      el.setSelectionRange(at + ref.length, at + ref.length);
    });
  };
  const chosen = pick || secrets[0] || "";
  const envField = (
    <div class="field">
      <label for="f-env-text">.env text</label>
      <textarea
        id="f-env-text"
        ref={area}
        rows={10}
        class="mono"
        spellcheck={false}
        value={text ?? ""}
        readOnly={!role.canChange}
        aria-describedby="f-env-text-hint"
        onInput={(e) => setText((e.currentTarget as HTMLTextAreaElement).value)}
        data-testid="env-text"
      />
      <small id="f-env-text-hint" class="hint">
        KEY=value lines; quotes and # comments as in docker compose. KEY={"${{secret.NAME}}"} delivers an org secret.
        {text !== saved ? " Not saved yet." : ""}
      </small>
    </div>
  );
  return (
    <div data-testid="app-environment">
      <Section title="Environment">
        <ErrorBox error={text === null ? error : null} />
        {text === null && !error && <p class="loading">Loading…</p>}
        {text !== null && !role.canChange && <div class="form">{envField}</div>}
        {text !== null && role.canChange && (
          <ActionForm
            label="Save environment"
            testid="env-form"
            run={async () => {
              setNote(null);
              const r = await apps.envSet(org, name, text, deploy);
              setText(String(r?.env ?? text));
              setSaved(String(r?.env ?? text));
              setNote(r?.deployment ? `Saved; deployment #${r.deployment.id} is ${r.deployment.status}.` : "Saved; it takes effect at the next deploy.");
              reload();
            }}
          >
            {envField}
            <label class="check">
              <input type="checkbox" checked={deploy} onChange={(e) => setDeploy((e.currentTarget as HTMLInputElement).checked)} data-testid="env-deploy" /> Deploy after saving
            </label>
          </ActionForm>
        )}
        {note && (
          <p class="note" role="status" data-testid="env-saved">
            {note}
          </p>
        )}
      </Section>
      {role.canChange && text !== null && (
        <Section title="Secrets">
          <ErrorBox error={secretsError} />
          {secrets.length === 0 ? (
            <Empty>The org has no secrets yet.</Empty>
          ) : (
            <div class="form inline">
              <div class="field">
                <label for="f-env-secret">Org secret</label>
                <select id="f-env-secret" value={chosen} onChange={(e) => setPick((e.currentTarget as HTMLSelectElement).value)} data-testid="secret-pick">
                  {secrets.map((s) => (
                    <option key={s} value={s}>
                      {s}
                    </option>
                  ))}
                </select>
              </div>
              <button type="button" onClick={() => chosen && insert(chosen)} data-testid="insert-secret">
                Insert reference
              </button>
            </div>
          )}
          <h3>New secret</h3>
          <NewSecret
            org={org}
            onMade={(n) => {
              setPick(n);
              readSecrets();
            }}
          />
        </Section>
      )}
    </div>
  );
}
