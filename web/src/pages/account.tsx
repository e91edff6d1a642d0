// One's own account: password, sessions, API tokens, passkeys, SSH keys and
// linked sign-in identities.
import { useCallback, useEffect, useState } from "preact/hooks";
import { api } from "../api";
import type { Me } from "../session";
import { ActionButton, ActionForm, Empty, ErrorBox, Field, Section, Select, ShownOnce, errorText, when } from "../ui";
import * as webauthn from "../webauthn";

// Loads a list once and on demand; the error stays beside the section.
function useList<T>(load: () => Promise<any>, key: string): [T[] | null, string | null, () => void] {
  const [rows, setRows] = useState<T[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const reload = useCallback(() => {
    load()
      .then((r) => {
        setRows(Array.isArray(r?.[key]) ? r[key] : []);
        setError(null);
      })
      .catch((e) => setError(errorText(e)));
  }, []);
  useEffect(reload, []);
  return [rows, error, reload];
}

function Password() {
  const [current, setCurrent] = useState("");
  const [next, setNext] = useState("");
  const [done, setDone] = useState(false);
  return (
    <Section title="Password">
      {done && <p role="status">Password changed. Your other sessions were ended.</p>}
      <ActionForm
        label="Change password"
        testid="password-form"
        run={async () => {
          await api.changePassword(current, next);
          setCurrent("");
          setNext("");
          setDone(true);
        }}
      >
        <Field label="Current password" name="current_password" type="password" autocomplete="current-password" value={current} onInput={setCurrent} required />
        <Field label="New password" name="new_password" type="password" autocomplete="new-password" value={next} onInput={setNext} required />
      </ActionForm>
    </Section>
  );
}

function Sessions() {
  const [rows, error, reload] = useList<any>(api.sessions, "sessions");
  const [actionError, setActionError] = useState<string | null>(null);
  return (
    <Section title="Sessions">
      <ErrorBox error={error || actionError} />
      {rows && rows.length === 0 && <Empty>No sessions.</Empty>}
      {rows && rows.length > 0 && (
        <div class="table-wrap" tabIndex={0} role="region" aria-label="Sessions">
        <table>
          <thead>
            <tr>
              <th scope="col">Signed in</th>
              <th scope="col">From</th>
              <th scope="col">Browser</th>
              <th scope="col">Expires</th>
              <th scope="col">
                <span class="sr-only">Actions</span>
              </th>
            </tr>
          </thead>
          <tbody>
            {rows.map((s) => (
              <tr key={s.id}>
                <td>
                  {when(s.created_at)}
                  {s.current ? " (this one)" : ""}
                </td>
                <td>{String(s.ip ?? "—")}</td>
                <td class="clip">{String(s.user_agent ?? "—")}</td>
                <td>{when(s.expires_at)}</td>
                <td>
                  {!s.current && (
                    <ActionButton label="End" onError={setActionError} run={async () => (await api.revokeSession(s.id), reload())} />
                  )}
                </td>
              </tr>
            ))}
          </tbody>
        </table>
        </div>
      )}
    </Section>
  );
}

function Tokens({ me }: { me: Me }) {
  const [rows, error, reload] = useList<any>(api.tokens, "tokens");
  const [name, setName] = useState("");
  const orgChoices = (me.memberships || []).map((m) => m.org);
  // A token for every org is a platform admin's; anyone else's names one.
  const anyOrg = me.platform_admin === true;
  const [org, setOrg] = useState(anyOrg ? "" : (orgChoices[0] ?? ""));
  const [expires, setExpires] = useState("");
  const [scopes, setScopes] = useState("");
  const [made, setMade] = useState<string | null>(null);
  const [actionError, setActionError] = useState<string | null>(null);
  const orgs = orgChoices;
  return (
    <Section title="API tokens">
      {made && <ShownOnce label="Your new token:" value={made} onDone={() => setMade(null)} />}
      <ErrorBox error={error || actionError} />
      {rows && rows.length === 0 && <Empty>No API tokens.</Empty>}
      {rows && rows.length > 0 && (
        <div class="table-wrap" tabIndex={0} role="region" aria-label="API tokens">
        <table>
          <thead>
            <tr>
              <th scope="col">Name</th>
              <th scope="col">Org</th>
              <th scope="col">Scopes</th>
              <th scope="col">Last used</th>
              <th scope="col">Expires</th>
              <th scope="col">
                <span class="sr-only">Actions</span>
              </th>
            </tr>
          </thead>
          <tbody>
            {rows.map((t) => (
              <tr key={t.id}>
                <td>{String(t.name ?? "")}</td>
                <td>{String(t.org ?? "any")}</td>
                <td>{Array.isArray(t.scopes) && t.scopes.length ? t.scopes.join(", ") : "all of my role"}</td>
                <td>{when(t.last_used)}</td>
                <td>{t.expires_at ? when(t.expires_at) : "never"}</td>
                <td>
                  <ActionButton
                    label="Revoke"
                    danger
                    confirm={`Revoke the token ${t.name}? Programs using it stop working.`}
                    onError={setActionError}
                    run={async () => (await api.revokeToken(t.id), reload())}
                  />
                </td>
              </tr>
            ))}
          </tbody>
        </table>
        </div>
      )}
      <ActionForm
        label="Create token"
        class="form inline"
        testid="token-form"
        run={async () => {
          const body: Record<string, unknown> = { name };
          if (org) body.org = org;
          if (expires) body.expires = expires;
          const list = scopes
            .split(",")
            .map((s) => s.trim())
            .filter(Boolean);
          if (list.length) body.scopes = list;
          const r = await api.createToken(body);
          setMade(r?.token ?? null);
          setName("");
          reload();
        }}
      >
        <Field label="Name" name="token_name" value={name} onInput={setName} required />
        {anyOrg ? (
          <Field label="Org (empty: every org)" name="token_org" value={org} onInput={setOrg} placeholder={orgs[0] || ""} />
        ) : (
          <Select label="Org" name="token_org" value={org} options={orgs} onChange={setOrg} />
        )}
        <Field label="Expires (e.g. 30d)" name="token_expires" value={expires} onInput={setExpires} />
        <Field label="Scopes (comma separated: read, deploy, admin)" name="token_scopes" value={scopes} onInput={setScopes} />
      </ActionForm>
    </Section>
  );
}

function Passkeys() {
  const [rows, error, reload] = useList<any>(api.passkeys, "passkeys");
  const [name, setName] = useState("");
  const [actionError, setActionError] = useState<string | null>(null);
  const [enabled, setEnabled] = useState(false);
  useEffect(() => {
    api.providers().then((r) => setEnabled(!!r?.passkeys)).catch(() => {});
  }, []);
  return (
    <Section title="Passkeys">
      <ErrorBox error={error || actionError} />
      {rows && rows.length === 0 && <Empty>No passkeys.</Empty>}
      {rows && rows.length > 0 && (
        <ul class="rows" data-testid="passkeys">
          {rows.map((p) => (
            <li key={p.id}>
              <span>{String(p.name ?? "Passkey")}</span>
              <span class="muted">added {when(p.created_at)}</span>
              <ActionButton label="Remove" danger confirm={`Remove the passkey ${p.name}?`} onError={setActionError} run={async () => (await api.removePasskey(p.id), reload())} />
            </li>
          ))}
        </ul>
      )}
      {enabled && webauthn.supported() ? (
        <ActionForm
          label="Add a passkey"
          class="form inline"
          testid="passkey-form"
          run={async () => {
            const options = await api.passkeyRegisterOptions();
            const credential = await webauthn.register(options);
            await api.passkeyRegisterVerify({ credential, name });
            setName("");
            reload();
          }}
        >
          <Field label="Name" name="passkey_name" value={name} onInput={setName} placeholder="Passkey" />
        </ActionForm>
      ) : (
        <p class="muted">Passkeys need the daemon's public URL (https, or http://localhost) and a browser that has them.</p>
      )}
    </Section>
  );
}

function SshKeys() {
  const [rows, error, reload] = useList<any>(api.sshKeys, "ssh_keys");
  const [key, setKey] = useState("");
  const [name, setName] = useState("");
  const [actionError, setActionError] = useState<string | null>(null);
  return (
    <Section title="SSH keys">
      <ErrorBox error={error || actionError} />
      {rows && rows.length === 0 && <Empty>No SSH keys.</Empty>}
      {rows && rows.length > 0 && (
        <ul class="rows">
          {rows.map((k) => (
            <li key={k.id}>
              <span>{String(k.name ?? "")}</span>
              <code class="muted">{String(k.fingerprint ?? "")}</code>
              <ActionButton label="Remove" danger confirm={`Remove the key ${k.name}?`} onError={setActionError} run={async () => (await api.removeSshKey(k.id), reload())} />
            </li>
          ))}
        </ul>
      )}
      <ActionForm
        label="Add key"
        class="form inline"
        run={async () => {
          await api.addSshKey(key.trim(), name || undefined);
          setKey("");
          setName("");
          reload();
        }}
      >
        <Field label="Public key" name="public_key" value={key} onInput={setKey} placeholder="ssh-ed25519 AAAA…" required />
        <Field label="Name" name="ssh_key_name" value={name} onInput={setName} />
      </ActionForm>
    </Section>
  );
}

function Identities() {
  const [rows, error, reload] = useList<any>(api.identities, "identities");
  const [actionError, setActionError] = useState<string | null>(null);
  return (
    <Section title="Linked sign-in">
      <ErrorBox error={error || actionError} />
      {rows && rows.length === 0 && <Empty>No linked providers.</Empty>}
      {rows && rows.length > 0 && (
        <ul class="rows">
          {rows.map((i) => (
            <li key={i.id}>
              <span>{String(i.provider ?? "")}</span>
              <span class="muted">{String(i.email ?? i.subject ?? "")}</span>
              <ActionButton label="Unlink" danger confirm="Unlink this sign-in?" onError={setActionError} run={async () => (await api.unlinkIdentity(i.id), reload())} />
            </li>
          ))}
        </ul>
      )}
    </Section>
  );
}

export function Account({ me }: { me: Me }) {
  return (
    <div class="page">
      <h1>Account</h1>
      <p data-testid="whoami">
        {me.user.name ? `${me.user.name} · ` : ""}
        {me.user.email}
        {me.platform_admin ? " · platform admin" : ""}
      </p>
      {me.user.has_password !== false && <Password />}
      <Sessions />
      <Tokens me={me} />
      <Passkeys />
      <SshKeys />
      <Identities />
    </div>
  );
}
