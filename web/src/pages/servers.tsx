// The fleet's servers, for platform admins. A daemon without a fleet
// answers the server tools with its reason: the page shows that answer.
import { useEffect, useState } from "preact/hooks";
import type { Obj } from "../api";
import { ConfirmByTyping } from "../dialog";
import type { Me } from "../session";
import { ActionButton, ActionForm, Empty, ErrorBox, Field, Section, StateGlyph, Table, ago, errorText } from "../ui";
import * as serversData from "../data/servers";
import type { ToolArgs } from "../data/call";

const href = (name: string) => `/servers/${encodeURIComponent(name)}`;
// server_list and server_show give health and version as objects.
const healthOf = (s: Obj) => String(s.health?.state ?? s.health ?? "unknown");
const versionOf = (s: Obj) => {
  const v = s.version;
  if (!v || typeof v !== "object") return String(v ?? "—");
  return `${v.kyv ?? "—"}${v.skew ? ` (this control plane: ${v.control_plane?.kyv ?? "?"})` : ""}`;
};

export function ServerList({ me }: { me: Me }) {
  const [list, setList] = useState<Obj | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [n, setN] = useState(0);
  const [following, setFollowing] = useState<string | null>(null);
  useEffect(() => {
    serversData
      .list()
      .then((r) => (setList(r), setError(null)))
      .catch((e) => setError(errorText(e)));
  }, [n]);
  const servers: Obj[] = Array.isArray(list?.servers) ? list!.servers : [];
  return (
    <div class="page">
      <h1>Servers</h1>
      <ErrorBox error={error} />
      {list && (
        <Table
          label="Servers"
          testid="servers"
          rows={servers}
          rowKey={(s) => String(s.name)}
          empty="No server besides this host."
          columns={[
            { label: "Name", head: true, cell: (s) => <a href={href(String(s.name))}>{String(s.name)}</a> },
            { label: "Health", cell: (s) => <StateGlyph state={healthOf(s)} /> },
            { label: "Version", wide: true, cell: (s) => versionOf(s) },
            { label: "Orgs", cell: (s) => (Array.isArray(s.orgs) ? s.orgs.map(String).join(", ") || "—" : "—") },
          ]}
        />
      )}
      {Array.isArray(list?.provisions) && list!.provisions.length > 0 && (
        <Section title="Being added">
          <ul class="rows" data-testid="provisions">
            {list!.provisions.map((p: Obj) => (
              <li key={String(p.name)}>
                {String(p.name)}: <StateGlyph state={String(p.state ?? "")} /> {p.error ? String(p.error) : ""}{" "}
                <button type="button" class="ghost" onClick={() => setFollowing(String(p.name))}>
                  Follow
                </button>
              </li>
            ))}
          </ul>
        </Section>
      )}
      {list?.dedicated_vm && list.dedicated_vm.supported === false && (
        <p class="muted">Dedicated VMs cannot run here: {String(list.dedicated_vm.reason ?? "")}</p>
      )}
      {me.platform_admin && <AddServer hint={list?.suggested_allow_from} onStarted={(name) => (setFollowing(name), setN((x) => x + 1))} />}
      {following && <Provision name={following} onDone={() => setN((x) => x + 1)} />}
    </div>
  );
}

// The addresses this control plane's traffic leaves from, each with its
// route ("10.0.0.5 (default route)").
export function leavesFrom(hint: unknown): string | undefined {
  if (!Array.isArray(hint)) return undefined;
  const shown = hint
    .map((h) => (h && typeof h === "object" ? `${String((h as Obj).address ?? "")}${(h as Obj).via ? ` (${String((h as Obj).via)})` : ""}` : String(h)))
    .filter((t) => t.trim() !== "");
  return shown.length ? `This control plane leaves from ${shown.join(", ")}.` : undefined;
}

function AddServer({ hint, onStarted }: { hint: unknown; onStarted: (name: string) => void }) {
  const [name, setName] = useState("");
  const [ssh, setSsh] = useState("");
  const [key, setKey] = useState("");
  const [allow, setAllow] = useState("");
  return (
    <Section title="Add a server">
      <ActionForm
        label="Add the server"
        testid="server-add"
        run={async () => {
          const args: ToolArgs<"server_add"> = { name: name.trim(), ssh: ssh.trim(), wait: false };
          if (key) args.ssh_key = key;
          const from = allow
            .split(",")
            .map((s) => s.trim())
            .filter(Boolean);
          if (from.length) args.allow_from = from;
          await serversData.add(args);
          setKey("");
          onStarted(args.name);
        }}
      >
        <Field label="Name" name="server-name" value={name} onInput={setName} required />
        <Field label="SSH (user@host)" name="server-ssh" value={ssh} onInput={setSsh} required />
        <div class="field">
          <label for="f-server-key">SSH private key (used for the bootstrap only)</label>
          <textarea id="f-server-key" name="server-key" autocomplete="off" spellcheck={false} value={key} onInput={(e) => setKey((e.currentTarget as HTMLTextAreaElement).value)} />
        </div>
        <Field
          label="Allow the agent port from (comma separated)"
          name="server-allow"
          value={allow}
          onInput={setAllow}
          hint={leavesFrom(hint)}
        />
      </ActionForm>
    </Section>
  );
}

// Follows server_provision_get until the run is done or failed.
function Provision({ name, onDone }: { name: string; onDone: () => void }) {
  const [p, setP] = useState<Obj | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    let gone = false;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const tick = async () => {
      try {
        const r = await serversData.provisionGet({ name });
        if (gone) return;
        setP(r);
        setError(null);
        if (r?.state === "done" || r?.state === "failed") return onDone();
      } catch (e) {
        if (!gone) setError(errorText(e));
        return;
      }
      timer = setTimeout(tick, 2000);
    };
    tick();
    return () => {
      gone = true;
      clearTimeout(timer);
    };
  }, [name]);
  const steps: Obj[] = Array.isArray(p?.steps) ? p!.steps : [];
  return (
    <Section title={`Adding ${name}`}>
      <ErrorBox error={error} />
      {p && (
        <div role="status" data-testid="provision">
          <p>
            <StateGlyph state={String(p.state ?? "running")} /> {p.error ? String(p.error) : ""}
          </p>
          <ol>
            {steps.map((s, i) => (
              <li key={i}>
                {String(s.title ?? s.id ?? "")}: {String(s.state ?? "")}
              </li>
            ))}
          </ol>
          {p.log && <pre class="log">{Array.isArray(p.log) ? p.log.map(String).join("\n") : String(p.log)}</pre>}
        </div>
      )}
    </Section>
  );
}

export function ServerPage({ me, name }: { me: Me; name: string }) {
  const [s, setS] = useState<Obj | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [actionError, setActionError] = useState<string | null>(null);
  const [note, setNote] = useState<string | null>(null);
  const [n, setN] = useState(0);
  useEffect(() => {
    serversData
      .show({ name })
      .then((r) => (setS(r), setError(null)))
      .catch((e) => setError(errorText(e)));
  }, [name, n]);
  return (
    <div class="page">
      <p>
        <a href="/servers">Servers</a>
      </p>
      <h1>Server {name}</h1>
      <ErrorBox error={error} />
      {s && (
        <Section title="State">
          <dl class="facts" data-testid="server-facts">
            <dt>Health</dt>
            <dd>
              <StateGlyph state={healthOf(s)} />
            </dd>
            <dt>Version</dt>
            <dd>{versionOf(s)}</dd>
            <dt>Address</dt>
            <dd>{String(s.address ?? "—")}</dd>
            <dt>Last error</dt>
            <dd>{String(s.health?.last_error ?? "—")}</dd>
            <dt>Last heartbeat</dt>
            <dd>{ago(s.health?.last_ok)}</dd>
            <dt>Orgs placed</dt>
            <dd>{Array.isArray(s.orgs) && s.orgs.length ? s.orgs.map(String).join(", ") : "none"}</dd>
          </dl>
          {!Array.isArray(s.orgs) && <Empty>The daemon did not say which orgs are placed here.</Empty>}
          {me.platform_admin && (
            <div class="actions">
              <ActionButton
                label="Upgrade"
                testid="server-upgrade"
                busyLabel="Upgrading…"
                confirm={`Upgrade ${name}'s agent to this control plane's build?`}
                onError={setActionError}
                run={async () => (await serversData.upgrade({ name }), setNote("Upgraded."), setN((x) => x + 1))}
              />
              <ActionButton
                label="Rotate the certificate"
                testid="server-rotate"
                onError={setActionError}
                run={async () => (await serversData.rotateCert({ name }), setNote("The certificate was rotated."), setN((x) => x + 1))}
              />
              <ConfirmByTyping
                label="Remove"
                title={`Remove ${name}`}
                word={name}
                action="Remove"
                testid="server-remove"
                run={async () => (await serversData.remove({ name }), location.assign("/servers"))}
              >
                <p>Refused while orgs are placed on it.</p>
              </ConfirmByTyping>
            </div>
          )}
          <ErrorBox error={actionError} />
          {note && <p role="status">{note}</p>}
        </Section>
      )}
    </div>
  );
}
