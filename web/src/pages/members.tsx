// An org's members and invitations. Only org admins (and platform admins)
// change them; the daemon decides, the page shows its answer.
import { useCallback, useEffect, useState } from "preact/hooks";
import { api } from "../api";
import { ActionButton, ActionForm, Empty, ErrorBox, Field, Section, Select, ShownOnce, errorText, when } from "../ui";

const ROLES = ["viewer", "member", "admin", "owner"];

export function Members({ org, canManage }: { org: string; canManage: boolean }) {
  const [members, setMembers] = useState<any[] | null>(null);
  const [invitations, setInvitations] = useState<any[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [invError, setInvError] = useState<string | null>(null);
  const [email, setEmail] = useState("");
  const [role, setRole] = useState("member");
  const [link, setLink] = useState<string | null>(null);
  const reload = useCallback(() => {
    api
      .members(org)
      .then((r) => (setMembers(r?.members || []), setError(null)))
      .catch((e) => setError(errorText(e)));
    if (canManage)
      api
        .invitations(org)
        .then((r) => (setInvitations(r?.invitations || []), setInvError(null)))
        .catch((e) => setInvError(errorText(e)));
  }, [org, canManage]);
  useEffect(reload, [reload]);
  return (
    <div class="page">
      <h1>Members of {org}</h1>
      <Section title="Members">
        <ErrorBox error={error} />
        {members && members.length === 0 && <Empty>No members.</Empty>}
        {members && members.length > 0 && (
          <div class="table-wrap" tabIndex={0} role="region" aria-label="Members">
          <table data-testid="members">
            <thead>
              <tr>
                <th scope="col">Person</th>
                <th scope="col">Role</th>
                <th scope="col">Last active</th>
                <th scope="col">
                  <span class="sr-only">Actions</span>
                </th>
              </tr>
            </thead>
            <tbody>
              {members.map((m) => (
                <tr key={m.user.id}>
                  <td>
                    {String(m.user.name || m.user.email)}
                    {m.user.name && <span class="muted"> {String(m.user.email)}</span>}
                  </td>
                  <td>
                    {canManage ? (
                      <select
                        aria-label={`Role of ${m.user.email}`}
                        value={m.role}
                        onChange={async (e) => {
                          try {
                            await api.setRole(org, m.user.id, (e.currentTarget as HTMLSelectElement).value);
                            reload();
                          } catch (err) {
                            setError(errorText(err));
                            reload();
                          }
                        }}
                      >
                        {ROLES.map((r) => (
                          <option key={r} value={r}>
                            {r}
                          </option>
                        ))}
                      </select>
                    ) : (
                      m.role
                    )}
                  </td>
                  <td>{when(m.last_active)}</td>
                  <td>
                    {canManage && (
                      <ActionButton
                        label="Remove"
                        danger
                        confirm={`Remove ${m.user.email} from ${org}?`}
                        onError={setError}
                        run={async () => (await api.removeMember(org, m.user.id), reload())}
                      />
                    )}
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
          </div>
        )}
      </Section>
      {canManage && (
        <Section title="Invitations">
          {link && <ShownOnce label="Send this link to the person you invited:" value={link} />}
          <ErrorBox error={invError} />
          {invitations && invitations.filter((i) => !i.accepted_at).length === 0 && <Empty>No open invitations.</Empty>}
          {invitations && invitations.length > 0 && (
            <ul class="rows">
              {invitations
                .filter((i) => !i.accepted_at)
                .map((i) => (
                  <li key={i.id}>
                    <span>{String(i.email)}</span>
                    <span class="muted">
                      {String(i.role)} · expires {when(i.expires_at)}
                    </span>
                    <ActionButton label="Revoke" danger onError={setInvError} run={async () => (await api.revokeInvitation(org, i.id), reload())} />
                  </li>
                ))}
            </ul>
          )}
          <ActionForm
            label="Invite"
            class="form inline"
            testid="invite-form"
            run={async () => {
              const r = await api.invite(org, email, role);
              setLink(r?.link || (r?.token ? `${window.location.origin}/invite#${r.token}` : null));
              setEmail("");
              reload();
            }}
          >
            <Field label="Email" name="invite_email" type="email" value={email} onInput={setEmail} required />
            <Select label="Role" name="invite_role" value={role} options={ROLES} onChange={setRole} />
          </ActionForm>
        </Section>
      )}
    </div>
  );
}
