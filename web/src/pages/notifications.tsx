// Notification channels, their rules, tests and deliveries: the org's
// channels with their last delivery, each one's test and recent deliveries,
// and the platform's settings for platform admins.
import { useCallback, useEffect, useState } from "preact/hooks";
import type { Obj } from "../api";
import { ConfirmByTyping } from "../dialog";
import { usePoll } from "../live";
import { ActionButton, ActionForm, ErrorBox, Section, StateGlyph, Table, ago, errorText } from "../ui";
import { useRole } from "../use_role";
import { ChannelForm } from "./notifications_form";
import * as notifications from "../data/notifications";

// A provider as words, secrets by name only (the daemon never sends values).
function destination(p: Obj | undefined): string {
  if (!p) return "";
  switch (p.type) {
    case "email":
      return `e-mail to ${(p.to ?? []).join(", ")} via ${p.host}${p.port ? `:${p.port}` : ""}${p.password_secret ? `, password in secret ${p.password_secret}` : ""}`;
    case "telegram":
      return `Telegram chat ${p.chat_id}, token in secret ${p.token_secret}`;
    default:
      return `${p.type}, URL in secret ${p.url_secret}${p.signing_secret ? `, signed with secret ${p.signing_secret}` : ""}`;
  }
}

// One rule in words: its event kinds, then each list it is limited to.
function ruleText(r: Obj): string {
  const parts = [(r.events ?? ["*"]).join(", ")];
  for (const k of ["projects", "apps", "stacks"]) if (Array.isArray(r[k]) && r[k].length) parts.push(`${k} ${r[k].join(", ")}`);
  return parts.join("; ");
}

function Rules({ name, rules }: { name: string; rules: Obj[] | undefined }) {
  const rs = Array.isArray(rules) ? rules : [];
  if (rs.length === 0) return <p class="muted" data-testid={`rules-${name}`}>Events: none (no rule)</p>;
  if (rs.length === 1) return <p class="muted" data-testid={`rules-${name}`}>Events: {ruleText(rs[0])}</p>;
  return (
    <div class="muted">
      Events, by rule:
      <ol class="channel-rules" data-testid={`rules-${name}`}>
        {rs.map((r, i) => (
          <li key={i}>{ruleText(r)}</li>
        ))}
      </ol>
    </div>
  );
}

const stamp = (ms: number | null | undefined) => ago(ms ? ms / 1000 : null);

function Deliveries({ org, name, bump }: { org: string; name: string; bump: number }) {
  const [rows, setRows] = useState<Obj[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const load = useCallback(
    () =>
      notifications
        .deliveries(org, { name, limit: 20 })
        .then((r) => {
          setRows(Array.isArray(r?.deliveries) ? r.deliveries : []);
          setError(null);
        })
        .catch((e) => setError(errorText(e))),
    [org, name],
  );
  usePoll(load, 5000, [org, name]);
  useEffect(() => {
    if (bump) load();
  }, [bump]);
  return (
    <>
      <ErrorBox error={error} />
      {rows && (
        <Table
          label={`Deliveries of ${name}`}
          testid={`deliveries-${name}`}
          rows={rows}
          rowKey={(d) => d.id}
          empty="Nothing delivered yet."
          columns={[
            { label: "Event", head: true, cell: (d) => (d.test ? "test" : d.kind) },
            {
              label: "Status",
              cell: (d) => (
                <>
                  <StateGlyph state={d.status} testid={`delivery-${d.kind}`} />
                  {d.error && <span class="delivery-error">{d.error}</span>}
                </>
              ),
            },
            { label: "When", cell: (d) => stamp(d.finished_at ?? d.at) },
            { label: "Attempts", num: true, wide: true, cell: (d) => d.attempts },
            { label: "HTTP", num: true, wide: true, cell: (d) => d.http_status ?? "—" },
            { label: "Summary", wide: true, cell: (d) => d.summary ?? "" },
          ]}
        />
      )}
    </>
  );
}

function Channel({ org, c, reload }: { org: string; c: Obj; reload: () => Promise<unknown> }) {
  const role = useRole();
  const [editing, setEditing] = useState(false);
  const [tested, setTested] = useState<Obj | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [bump, setBump] = useState(0);
  const name: string = c.name;
  return (
    <Section title={`Channel ${name}`}>
      <div data-testid={`channel-${name}`}>
        <p>
          <strong data-testid={`enabled-${name}`}>{c.enabled === false ? "Disabled:" : "Enabled:"}</strong>{" "}
          <span>{destination(c.provider)}</span>
        </p>
        <Rules name={name} rules={c.rules} />
        {role.canChange && (
          <div class="actions">
            <ActionButton
              label="Send a test"
              busyLabel="Sending…"
              testid={`test-${name}`}
              onError={setError}
              run={async () => {
                setTested(null);
                setTested(await notifications.test(org, { name }));
                setBump((b) => b + 1);
              }}
            />
            <ActionButton
              label={c.enabled === false ? "Enable" : "Disable"}
              testid={`toggle-${name}`}
              onError={setError}
              run={async () => {
                await notifications.channelUpdate(org, { name, enabled: c.enabled === false });
                await reload();
              }}
            />
            <button type="button" data-testid={`edit-${name}`} aria-expanded={editing} onClick={() => setEditing(!editing)}>
              Edit
            </button>
            <ConfirmByTyping
              label="Delete"
              title={`Delete channel ${name}`}
              word={name}
              action="Delete channel"
              testid={`delete-${name}`}
              run={async () => {
                await notifications.channelDelete(org, { name });
                await reload();
              }}
            >
              <p>Its delivery log goes with it; its secrets stay.</p>
            </ConfirmByTyping>
          </div>
        )}
        <ErrorBox error={error} />
        {tested && (
          <p role="status" data-testid={`tested-${name}`} class={tested.status === "sent" ? "ok-line" : "danger-line"}>
            Test {tested.status}
            {tested.http_status ? ` (HTTP ${tested.http_status})` : ""}
            {tested.error ? `: ${tested.error}` : ""}
          </p>
        )}
        {editing && role.canChange && (
          <ChannelForm
            org={org}
            initial={c}
            label="Save channel"
            testid={`edit-form-${name}`}
            run={async (args) => {
              await notifications.channelUpdate(org, args);
              setEditing(false);
              await reload();
            }}
          />
        )}
        <h3>Last deliveries</h3>
        <Deliveries org={org} name={name} bump={bump} />
      </div>
    </Section>
  );
}

function PlatformSettings({ org }: { org: string }) {
  const [s, setS] = useState<Obj | null>(null);
  const [allow, setAllow] = useState(false);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    notifications
      .settings(org)
      .then((r) => {
        setS(r);
        setAllow(r?.allow_private_targets === true);
      })
      .catch((e) => setError(errorText(e)));
  }, [org]);
  return (
    <Section title="Platform notification settings">
      <ErrorBox error={error} />
      {s && (
        <ActionForm
          label="Save settings"
          testid="notification-settings"
          run={async () => {
            const r = await notifications.settings(org, { allow_private_targets: allow });
            setS(r);
            setAllow(r?.allow_private_targets === true);
          }}
        >
          <div class="field check">
            <input id="f-allow-private" type="checkbox" checked={allow} onChange={(e) => setAllow((e.currentTarget as HTMLInputElement).checked)} />
            <label for="f-allow-private">Channels may reach loopback, private, link-local and CGNAT addresses</label>
          </div>
        </ActionForm>
      )}
    </Section>
  );
}

export function Notifications({ org }: { org: string }) {
  const role = useRole();
  const [channels, setChannels] = useState<Obj[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [creating, setCreating] = useState(false);
  const load = useCallback(
    () =>
      notifications
        .channelList(org)
        .then((r) => {
          setChannels(Array.isArray(r?.channels) ? r.channels : []);
          setError(null);
        })
        .catch((e) => setError(errorText(e))),
    [org],
  );
  usePoll(load, 15000, [org]);
  return (
    <div class="page" data-testid="notifications-page">
      <h1>Notifications</h1>
      <ErrorBox error={error} />
      <Section
        title="Channels"
        actions={
          role.canChange && (
            <button type="button" class="primary" data-testid="new-channel" aria-expanded={creating} onClick={() => setCreating(!creating)}>
              New channel
            </button>
          )
        }
      >
        {creating && role.canChange && (
          <ChannelForm
            org={org}
            initial={null}
            label="Create channel"
            testid="create-channel"
            run={async (args) => {
              await notifications.channelCreate(org, args);
              setCreating(false);
              await load();
            }}
          />
        )}
        {channels && (
          <Table
            label="Channels"
            testid="channel-table"
            rows={channels}
            rowKey={(c) => c.name}
            empty="No channels yet."
            columns={[
              { label: "Channel", head: true, cell: (c) => c.name },
              { label: "Destination", cell: (c) => c.provider?.type ?? "" },
              { label: "Last delivery", cell: (c) => (c.last_delivery ? `${c.last_delivery.kind} ${c.last_delivery.status}, ${stamp(c.last_delivery.at)}` : "—") },
            ]}
          />
        )}
      </Section>
      {(channels ?? []).map((c) => (
        <Channel key={c.name} org={org} c={c} reload={load} />
      ))}
      {role.platformAdmin && <PlatformSettings org={org} />}
    </div>
  );
}
