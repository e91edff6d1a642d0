// The compose file a stack runs from (read-only here; "Edit" opens the
// stack editor on it) and the stack's environment as .env text, saved
// whole. Secret references in the environment stay references: the page
// never sees a value.
import { useState } from "preact/hooks";
import * as stacks from "../data/stacks";
import { EditorBox } from "../editor_box";
import { usePoll } from "../live";
import { stackPath } from "../stack_util";
import { toast } from "../toast";
import { ErrorBox, Section, errorText, when } from "../ui";

export function StackConfig({ org, name, canChange }: { org: string; name: string; canChange: boolean }) {
  const [exp, setExp] = useState<any>(null);
  const [error, setError] = useState<string | null>(null);
  usePoll(
    () =>
      stacks
        .exportFile(org, name)
        .then((r) => (setExp(r), setError(null)))
        .catch((e) => setError(errorText(e))),
    0,
    [org, name],
  );
  return (
    <Section
      title="Configuration"
      actions={
        canChange &&
        exp &&
        exp.managed_by !== "apps" && (
          <a class="button" href={stackPath(org, name, "/edit")} data-testid="config-edit">
            Edit
          </a>
        )
      }
    >
      <ErrorBox error={error} />
      {exp && (
        <>
          <p class="muted">
            {exp.resolved
              ? "The file as it resolved at its last deploy (secrets from files or variables are named as stored secrets)."
              : "The file as it was written; ${VAR} references are filled from the stack's environment at each deploy."}
            {` Deployed ${when(exp.deployed_at)} by ${String(exp.deployed_by)}.`}
          </p>
          {exp.managed_by === "apps" && <p class="note">This stack belongs to a project's apps: change it through them.</p>}
          <EditorBox id="f-config-yaml" label={`Compose file of ${name}`} value={String(exp.yaml ?? "")} readOnly testid="config-yaml" />
        </>
      )}
      {!exp && !error && <p class="loading">Loading…</p>}
    </Section>
  );
}

export function StackEnv({ org, name, canChange }: { org: string; name: string; canChange: boolean }) {
  const [stored, setStored] = useState<string | null>(null);
  const [text, setText] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [saveError, setSaveError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [deploy, setDeploy] = useState(true);
  const [reset, setReset] = useState(0);
  usePoll(
    () =>
      stacks
        .envGet(org, name)
        .then((r) => {
          const env = String(r?.env ?? "");
          // Read again when the tab is shown again: what is being typed stays.
          if (stored === null || text === stored) {
            setText(env);
            setReset((n) => n + 1);
          }
          setStored(env);
          setError(null);
        })
        .catch((e) => setError(errorText(e))),
    0,
    [org, name],
  );
  const dirty = stored !== null && text !== stored;
  return (
    <Section title="Environment">
      <p class="muted">
        {"Variables the compose file reads as ${NAME}, one NAME=value a line. A value written as ${{secret.NAME}} is a reference to a stored secret and stays one."}
      </p>
      <ErrorBox error={error} />
      {stored !== null && (
        <form
          class="form"
          data-testid="env-form"
          onSubmit={async (e) => {
            e.preventDefault();
            setBusy(true);
            setSaveError(null);
            try {
              const r = await stacks.envSet(org, name, text, deploy);
              const env = String(r?.env ?? text);
              setStored(env);
              if (env !== text) {
                setText(env);
                setReset((n) => n + 1);
              }
              toast(`Environment of ${name} saved${deploy ? (r?.deployment?.id ? `, deployment #${r.deployment.id} started` : ", redeployed") : ""}`);
            } catch (err) {
              setSaveError(errorText(err));
            } finally {
              setBusy(false);
            }
          }}
        >
          <EditorBox
            id="f-env-text"
            label={`Environment of ${name} (.env)`}
            value={text}
            onChange={setText}
            readOnly={!canChange}
            language="text"
            reset={reset}
            testid="env-editor"
            rows={8}
          />
          {canChange && (
            <>
              <label class="check">
                <input type="checkbox" checked={deploy} onChange={(e) => setDeploy((e.currentTarget as HTMLInputElement).checked)} /> Redeploy the stack
                with it now
              </label>
              <ErrorBox error={saveError} />
              <div class="actions">
                <button type="submit" disabled={!dirty || busy} aria-busy={busy} data-testid="env-save">
                  {busy ? "Saving…" : "Save"}
                </button>
                <button type="button" class="ghost" disabled={!dirty || busy} onClick={() => (setText(stored ?? ""), setReset(reset + 1))}>
                  Undo changes
                </button>
              </div>
            </>
          )}
        </form>
      )}
    </Section>
  );
}
