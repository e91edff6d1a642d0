// A database app's connection details, the password as the name of its org
// secret. Revealing it asks the daemon (which refuses those who may not read
// secrets) and keeps the value in this component only: gone when the tab
// is left, never in the address, storage or console.
import { useEffect, useState } from "preact/hooks";
import type { Obj } from "../api";
import { usePoll } from "../live";
import { ErrorBox, Section, errorText } from "../ui";
import { useRole } from "../use_role";
import type { AppTabProps } from "./app_tab";
import * as databases from "../data/databases";

function Copy({ value, label }: { value: string; label: string }) {
  return (
    <button type="button" class="ghost" aria-label={label} onClick={() => navigator.clipboard?.writeText(value)}>
      Copy
    </button>
  );
}

export function DatabaseTab({ org, name }: AppTabProps) {
  const role = useRole();
  const [conn, setConn] = useState<Obj | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [shown, setShown] = useState<{ password: string; url: string } | null>(null);
  const [revealing, setRevealing] = useState(false);
  const [revealError, setRevealError] = useState<string | null>(null);
  usePoll(
    () =>
      databases
        .get(org, { name })
        .then((r: Obj) => (setConn(r?.connection ?? null), setError(null)))
        .catch((e) => setError(errorText(e))),
    30000,
    [org, name],
  );
  // The value lives in this component only, and goes when another
  // database is shown in it.
  useEffect(() => setShown(null), [org, name]);
  const reveal = async () => {
    setRevealing(true);
    setRevealError(null);
    try {
      const r: Obj = await databases.get(org, { name, reveal: true });
      const c = r?.connection ?? {};
      setShown({ password: String(c.password_value ?? ""), url: String(c.url_value ?? "") });
    } catch (e) {
      setRevealError(errorText(e));
    } finally {
      setRevealing(false);
    }
  };
  if (error && !conn) return <ErrorBox error={error} />;
  if (!conn) return <p class="loading">Loading…</p>;
  const secret = conn.password?.secret ?? `db.${name}.password`;
  return (
    <div data-testid="database-tab">
      <Section title="Connection">
        <dl class="facts" data-testid="db-connection">
          <dt>Engine</dt>
          <dd data-testid="db-engine">{`${conn.engine ?? "—"} ${conn.version ?? ""}`.trim()}</dd>
          <dt>Image</dt>
          <dd>{String(conn.image ?? "—")}</dd>
          <dt>Host</dt>
          <dd data-testid="db-host">{`${conn.host ?? "—"}`}{conn.fqdn ? <span class="muted">{` (${conn.fqdn})`}</span> : null}</dd>
          <dt>Port</dt>
          <dd data-testid="db-port">{String(conn.port ?? "—")}</dd>
          <dt>User</dt>
          <dd data-testid="db-user">{conn.user ?? "—"}</dd>
          <dt>Database</dt>
          <dd data-testid="db-database">{conn.database ?? "—"}</dd>
          <dt>Password</dt>
          <dd data-testid="db-password">
            <code>{`\${{secret.${secret}}}`}</code>
            <span class="muted">{` (the org secret ${secret})`}</span>
          </dd>
          <dt>URL</dt>
          <dd data-testid="db-url">
            <code>{String(conn.url ?? "")}</code> <Copy value={String(conn.url ?? "")} label="Copy the URL with the secret reference" />
          </dd>
          <dt>URL secret</dt>
          <dd>
            <code>{String(conn.url_secret ?? "")}</code>
            <span class="muted">{` (for apps: DATABASE_URL=\${{secret.${conn.url_secret ?? ""}}})`}</span>
          </dd>
        </dl>
        <ErrorBox error={error} />
        {role.canChange && !shown && (
          <div class="actions">
            <button type="button" onClick={reveal} disabled={revealing} aria-busy={revealing} data-testid="db-reveal">
              {revealing ? "Reading…" : "Reveal the password"}
            </button>
          </div>
        )}
        <ErrorBox error={revealError} />
        {shown && (
          <div class="shown-once" role="status" data-testid="db-revealed">
            <p>The password and URL, shown until you leave this page.</p>
            <dl class="facts">
              <dt>Password</dt>
              <dd>
                <code data-testid="db-password-value">{shown.password}</code> <Copy value={shown.password} label="Copy the password" />
              </dd>
              <dt>URL</dt>
              <dd>
                <code data-testid="db-url-value">{shown.url}</code> <Copy value={shown.url} label="Copy the URL with the password" />
              </dd>
            </dl>
            <button type="button" class="ghost" onClick={() => setShown(null)} data-testid="db-hide">
              Hide
            </button>
          </div>
        )}
      </Section>
    </div>
  );
}
