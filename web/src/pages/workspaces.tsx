// The org's workspaces and workspace images.
import { useEffect, useRef, useState } from "preact/hooks";
import type { Obj } from "../api";
import { ConfirmByTyping } from "../dialog";
import { usePoll } from "../live";
import { LogBuffer, LogView } from "../log_view";
import { ActionButton, ActionForm, Empty, ErrorBox, Field, Section, StateGlyph, Table, ago, bytes, errorText, pct } from "../ui";
import { useSession } from "../session";
import { useRole } from "../use_role";
import { TerminalSection } from "./terminal_section";
import { WorkspacePorts } from "./workspace_ports";
import * as workspaces from "../data/workspaces";
import * as history from "../data/history";
import type { ToolArgs } from "../data/call";

const wsHref = (org: string, name: string) => `/orgs/${encodeURIComponent(org)}/workspaces/${encodeURIComponent(name)}`;

export function WorkspaceList({ org }: { org: string }) {
  const role = useRole();
  // Images are the host's: a platform admin's, asked on the platform path.
  const platformAdmin = useSession().me?.platform_admin === true;
  const [rows, setRows] = useState<Obj[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [n, setN] = useState(0);
  const [name, setName] = useState("");
  const [image, setImage] = useState("");
  const [memory, setMemory] = useState("");
  const [home, setHome] = useState("");
  const [setup, setSetup] = useState("");
  useEffect(() => {
    let gone = false;
    workspaces
      .list(org)
      .then((r) => !gone && (setRows(Array.isArray(r?.workspaces) ? r.workspaces : []), setError(null)))
      .catch((e) => !gone && setError(errorText(e)));
    return () => {
      gone = true;
    };
  }, [org, n]);
  return (
    <div class="page">
      <h1>Workspaces</h1>
      <ErrorBox error={error} />
      {rows && (
        <Table
          label="Workspaces"
          testid="workspaces"
          rowKey={(w) => String(w.name)}
          rowTestid={(w) => `workspace-${w.name}`}
          rows={rows}
          empty="This org has no workspace yet."
          columns={[
            { label: "Name", head: true, cell: (w) => <a href={wsHref(org, String(w.name))}>{String(w.name)}</a> },
            { label: "State", cell: (w) => <StateGlyph state={String(w.status ?? "")} /> },
            { label: "Image", wide: true, cell: (w) => String(w.image ?? "—") },
            { label: "Home", wide: true, num: true, cell: (w) => String(w.home?.size ?? "—") },
            { label: "Last used", cell: (w) => ago(w.last_activity) },
          ]}
        />
      )}
      {role.canAdmin && (
        <Section title="Create a workspace">
          <ActionForm
            label="Create"
            testid="workspace-create"
            run={async () => {
              const args: ToolArgs<"workspace_create"> = {};
              if (name.trim()) args.name = name.trim();
              if (image.trim()) args.image = image.trim();
              if (memory.trim()) args.memory = memory.trim();
              if (home.trim()) args.home_size = home.trim();
              if (setup.trim()) args.setup = setup;
              const r = await workspaces.create(org, args);
              setN((x) => x + 1);
              const made = r?.workspace?.name ?? r?.name ?? args.name ?? "workspace";
              location.assign(wsHref(org, String(made)));
            }}
          >
            <Field label="Name" name="ws-name" value={name} onInput={setName} placeholder="workspace" />
            <Field label="Image" name="ws-image" value={image} onInput={setImage} hint="Empty: the host's default image." />
            <Field label="Memory (e.g. 8GiB)" name="ws-memory" value={memory} onInput={setMemory} />
            <Field label="Home size (e.g. 20GiB)" name="ws-home" value={home} onInput={setHome} />
            <div class="field">
              <label for="f-ws-setup">First-boot setup script (run as root; not for secrets)</label>
              <textarea id="f-ws-setup" name="ws-setup" spellcheck={false} value={setup} onInput={(e) => setSetup((e.currentTarget as HTMLTextAreaElement).value)} />
            </div>
          </ActionForm>
        </Section>
      )}
      {platformAdmin && <WorkspaceImages org={org} />}
    </div>
  );
}

// The images kyv built for workspaces (platform admins): a build's log is
// followed until it ends, in the windowed log view (text nodes only); the
// page may be left meanwhile, the build goes on in the daemon.
const aliasOf = (i: Obj) => String(i.alias ?? (Array.isArray(i.aliases) ? i.aliases[0] : "") ?? "");

type Build = { id: string; state: string; next: number; error?: string };

function WorkspaceImages({ org }: { org: string }) {
  const [list, setList] = useState<Obj | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [n, setN] = useState(0);
  const [alias, setAlias] = useState("");
  const [base, setBase] = useState("");
  const [description, setDescription] = useState("");
  const [recipe, setRecipe] = useState("");
  const [build, setBuild] = useState<Build | null>(null);
  const log = useRef(new LogBuffer());
  const [version, setVersion] = useState(0);
  useEffect(() => {
    workspaces
      .imageList()
      .then((r) => (setList(r), setError(null)))
      .catch((e) => setError(errorText(e)));
  }, [org, n]);
  // Long-polls the log (the tool holds the call until there is more).
  useEffect(() => {
    if (!build || build.state === "succeeded" || build.state === "failed") return;
    let gone = false;
    workspaces
      .imageLogs({ id: build.id, since: build.next, wait: 20 })
      .then((r) => {
        if (gone) return;
        const more: string[] = Array.isArray(r?.lines) ? r.lines.map((l: unknown) => (typeof l === "string" ? l : JSON.stringify(l))) : [];
        if (more.length) {
          log.current.append(more);
          setVersion(log.current.version);
        }
        // The log keeps its tail: `next` counts what it dropped too.
        const state = String(r?.state ?? "running");
        setBuild({ id: build.id, state, next: Number(r?.next ?? build.next + more.length), error: typeof r?.error === "string" ? r.error : undefined });
        if (state === "succeeded" || state === "failed") setN((x) => x + 1);
      })
      .catch((e) => !gone && (setError(errorText(e)), setBuild({ ...build, state: "failed" })));
    return () => {
      gone = true;
    };
  }, [build, org]);
  const images: Obj[] = Array.isArray(list?.images) ? list!.images : [];
  const running = build !== null && build.state !== "succeeded" && build.state !== "failed";
  return (
    <Section title="Workspace images">
      <ErrorBox error={error} />
      <Table
        label="Workspace images"
        testid="workspace-images"
        rows={images}
        rowKey={(i) => aliasOf(i) || String(i.fingerprint ?? "")}
        rowTestid={(i) => `image-${aliasOf(i)}`}
        empty="No workspace image built here."
        columns={[
          { label: "Alias", head: true, cell: (i) => aliasOf(i) },
          { label: "Base", wide: true, cell: (i) => String(i.base ?? "—") },
          { label: "Size", num: true, cell: (i) => bytes(i.size) },
          {
            label: "Actions",
            cell: (i) => (
              <ConfirmByTyping
                label="Remove"
                title={`Remove the image ${aliasOf(i)}`}
                word={aliasOf(i)}
                action="Remove"
                testid={`image-remove-${aliasOf(i)}`}
                run={async () => {
                  await workspaces.imageRemove({ name: aliasOf(i) });
                  setN((x) => x + 1);
                }}
              />
            ),
          },
        ]}
      />
      <ActionForm
        label="Build"
        testid="image-build"
        run={async () => {
          const args: ToolArgs<"workspace_image_build"> = {};
          if (alias.trim()) args.name = alias.trim();
          if (base.trim()) args.base = base.trim();
          if (description.trim()) args.description = description.trim();
          if (recipe.trim()) args.recipe = recipe;
          const r = await workspaces.imageBuild(args);
          log.current.replace([]);
          setVersion(log.current.version);
          setBuild({ id: String(r?.id ?? ""), state: String(r?.state ?? "running"), next: 0 });
        }}
      >
        <Field label="Alias" name="img-alias" value={alias} onInput={setAlias} placeholder="kyv-workspace" />
        <Field label="Base image" name="img-base" value={base} onInput={setBase} placeholder="images:ubuntu/24.04" />
        <Field label="Description (optional)" name="img-description" value={description} onInput={setDescription} hint="Shown in the workspace create form." />
        <div class="field">
          <label for="f-img-recipe">Recipe (optional; run as root in the new image)</label>
          <textarea
            id="f-img-recipe"
            name="img-recipe"
            spellcheck={false}
            aria-describedby="f-img-recipe-hint"
            value={recipe}
            onInput={(e) => setRecipe((e.currentTarget as HTMLTextAreaElement).value)}
          />
          <small id="f-img-recipe-hint" class="hint">
            A shell script; empty: kyv's own recipe (Ubuntu 24.04, dev at uid 1000, mise, Claude Code, omp, herdr).
          </small>
        </div>
      </ActionForm>
      {build && (
        <div data-testid="image-build-log">
          <p role="status">
            Build {build.id}: <StateGlyph state={build.state} testid="image-build-state" />
            {build.error ? ` ${build.error}` : ""}
          </p>
          <LogView
            lines={log.current.lines}
            version={version}
            bytes={log.current.bytes}
            follow={running}
            label={`Log of build ${build.id}`}
            testid="image-build-lines"
            height={Math.min(448, Math.max(3, log.current.lines.length) * 20 + 4)}
          />
        </div>
      )}
    </Section>
  );
}

export function WorkspacePage({ org, name }: { org: string; name: string }) {
  const role = useRole();
  const [w, setW] = useState<Obj | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [actionError, setActionError] = useState<string | null>(null);
  const [n, setN] = useState(0);
  const [note, setNote] = useState<string | null>(null);
  const reload = () => setN((x) => x + 1);
  const load = async () => {
    try {
      const r = await workspaces.get(org, { name });
      setW(r?.workspace ?? null);
      setError(r?.workspace ? null : `no workspace ${name}`);
    } catch (e) {
      setError(errorText(e));
    }
  };
  usePoll(load, 5000, [org, name, n]);
  const gone = () => location.assign(`/orgs/${encodeURIComponent(org)}/workspaces`);
  const power = (verb: "start" | "stop" | "restart") => async () => {
    const r = await workspaces.power(org, verb, name);
    setNote(`${verb}: ${r?.status ?? "done"}`);
    reload();
  };
  const running = String(w?.status ?? "").toLowerCase() === "running";
  return (
    <div class="page">
      <p>
        <a href={`/orgs/${encodeURIComponent(org)}/workspaces`}>Workspaces</a>
      </p>
      <h1>
        Workspace <span data-testid="workspace-name">{name}</span>
      </h1>
      <ErrorBox error={error} />
      {w && (
        <>
          <Section title="State">
            <dl class="facts">
              <dt>State</dt>
              <dd>
                <StateGlyph state={String(w.status ?? "")} testid="workspace-state" />
              </dd>
              <dt>Image</dt>
              <dd>{String(w.image ?? "—")}</dd>
              <dt>Home</dt>
              <dd>
                {String(w.home?.path ?? "")} ({String(w.home?.size ?? "—")})
              </dd>
              <dt>CPU</dt>
              <dd>{pct(w.resources?.cpu_pct)}</dd>
              <dt>Memory</dt>
              <dd>{bytes(w.resources?.mem_bytes)}</dd>
              <dt>Last used</dt>
              <dd>{ago(w.last_activity)}</dd>
              <dt>Token</dt>
              <dd>{w.token ? `role ${w.token.role}, made ${ago(w.token.created_at)}` : "none"}</dd>
            </dl>
            {role.canChange && (
              <div class="actions" data-testid="workspace-actions">
                {!running && <ActionButton label="Start" primary testid="ws-start" onError={setActionError} run={power("start")} />}
                {running && (
                  <ActionButton
                    label="Stop"
                    testid="ws-stop"
                    confirm="Stop the workspace? Every session on it ends."
                    onError={setActionError}
                    run={power("stop")}
                  />
                )}
                {running && (
                  <ActionButton
                    label="Restart"
                    testid="ws-restart"
                    confirm="Restart the workspace? Every session on it ends."
                    onError={setActionError}
                    run={power("restart")}
                  />
                )}
                {role.canAdmin && (
                  <ActionButton
                    label="Rotate the token"
                    testid="ws-rotate"
                    confirm="Mint a new token? The old one stops working at once."
                    onError={setActionError}
                    run={async () => (await workspaces.tokenRotate(org, { name }), setNote("The token was rotated."), reload())}
                  />
                )}
                {role.canAdmin && (
                  <ActionButton
                    label="Run the setup script"
                    testid="ws-setup"
                    onError={setActionError}
                    run={async () => {
                      const r = await workspaces.setupRun(org, { name });
                      setNote(`Setup: ${r?.status ?? r?.state ?? "requested"}; its output goes to the history.`);
                    }}
                  />
                )}
                {role.canAdmin && (
                  <ConfirmByTyping
                    label="Rebuild"
                    title={`Rebuild ${name}`}
                    word={name}
                    action="Rebuild"
                    testid="ws-rebuild"
                    run={async () => (await workspaces.rebuild(org, { name, confirm: true }), reload())}
                  >
                    <p>The machine is replaced from its image; the home is kept, anything installed outside it is gone.</p>
                  </ConfirmByTyping>
                )}
                {role.canAdmin && (
                  <ConfirmByTyping
                    label="Delete"
                    title={`Delete ${name}`}
                    word={name}
                    action="Delete"
                    testid="ws-delete"
                    run={async () => (await workspaces.remove(org, { name, confirm: true }), gone())}
                  >
                    <p>The machine, its token and its home volume go.</p>
                  </ConfirmByTyping>
                )}
              </div>
            )}
            <ErrorBox error={actionError} />
            {note && (
              <p role="status" data-testid="ws-note">
                {note}
              </p>
            )}
          </Section>
          {role.canChange && <TerminalSection org={org} instance={name} workspace={true} running={running} />}
          {role.canChange && <WorkspacePorts org={org} name={name} />}
          {role.canChange && <Settings org={org} />}
          {role.known && !role.canChange && (
            <p class="muted" data-testid="ws-viewer-note">
              Its terminals, published ports and the org's workspace settings are for the org's members and up; a viewer sees
              its state and setup runs.
            </p>
          )}
          <SetupRuns org={org} name={name} />
        </>
      )}
    </div>
  );
}

// The org's workspace settings: read by all, changed by admins.
function Settings({ org }: { org: string }) {
  const role = useRole();
  const [s, setS] = useState<Obj | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [expiry, setExpiry] = useState("");
  const [idle, setIdle] = useState("");
  useEffect(() => {
    workspaces
      .settings(org)
      .then((r) => setS(r?.settings ?? r))
      .catch((e) => setError(errorText(e)));
  }, [org]);
  return (
    <Section title="Workspace settings">
      <ErrorBox error={error} />
      {s && (
        <dl class="facts" data-testid="ws-settings">
          {Object.entries(s)
            .filter(([, v]) => typeof v !== "object" || v === null)
            .map(([k, v]) => [<dt key={`${k}-t`}>{k}</dt>, <dd key={`${k}-d`}>{String(v ?? "—")}</dd>])}
        </dl>
      )}
      {role.canAdmin && (
        <ActionForm
          label="Save settings"
          testid="ws-settings-form"
          run={async () => {
            const args: ToolArgs<"workspace_settings"> = {};
            if (expiry.trim()) args.sandbox_expiry = expiry.trim();
            if (idle.trim()) args.sandbox_idle = idle.trim();
            const r = await workspaces.settings(org, args);
            setS(r?.settings ?? r);
          }}
        >
          <Field label="Sandbox expiry (e.g. 24h)" name="ws-expiry" value={expiry} onInput={setExpiry} />
          <Field label="Sandbox idle (e.g. 2h, none)" name="ws-idle" value={idle} onInput={setIdle} />
        </ActionForm>
      )}
    </Section>
  );
}

// The setup script's runs, as the history keeps them (output tail and all).
function SetupRuns({ org, name }: { org: string; name: string }) {
  const [items, setItems] = useState<Obj[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    history
      .query(org, { org, kind: "workspace.setup*", object: name, limit: 20 })
      .then((r) => setItems(Array.isArray(r?.items) ? r.items : []))
      .catch((e) => setError(errorText(e)));
  }, [org, name]);
  return (
    <Section title="Setup runs">
      <ErrorBox error={error} />
      {items && items.length === 0 && <Empty>No setup run yet.</Empty>}
      {items && items.length > 0 && (
        <ul class="rows" data-testid="setup-runs">
          {items.map((i) => (
            <li key={String(i.id)}>
              <details>
                <summary>
                  {ago(typeof i.time === "number" ? i.time / 1000 : null)} — {String(i.message ?? i.kind ?? "")}
                </summary>
                <pre class="log">{typeof i.details?.output === "string" ? i.details.output : JSON.stringify(i.details ?? {}, null, 2)}</pre>
              </details>
            </li>
          ))}
        </ul>
      )}
    </Section>
  );
}
