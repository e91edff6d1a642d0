// The template catalog and one template's page: cards searched by words
// and tags, a template's services and variables, its deploy (a lazily
// loaded part), the instances deployed in the org, and for admins the
// catalogs. Every word of a template comes from an outside catalog and
// is drawn as text only.
import { useCallback, useEffect, useMemo, useState } from "preact/hooks";
import { ApiError } from "../api";
import { useRunning } from "../calls";
import { ConfirmByTyping } from "../dialog";
import { Lazy, type Loader } from "../lazy";
import { usePoll } from "../live";
import { useSession } from "../session";
import { toast } from "../toast";
import { Empty, ErrorBox, Section, Table, ago, errorText } from "../ui";
import { useRole } from "../use_role";
import {
  TEMPLATES_CHANGED,
  isRunning,
  logoPath,
  matches,
  orgPath,
  templateKey,
  templatePath,
  webAddress,
  type Instance,
  type Summary,
  type TemplateDetail,
} from "./template_util";
import * as templates from "../data/templates";

const deployForm: Loader = () => import("./template_deploy");
const catalogs: Loader = () => import("./template_catalogs");

// The logo through the daemon's own route; a template without one, or
// whose image does not load, shows its initial instead.
function Logo({ s, size = 48 }: { s: Summary; size?: number }) {
  const [failed, setFailed] = useState(false);
  if (!s.logo || failed)
    return (
      <span class="tpl-logo tpl-initial" aria-hidden="true" style={{ width: `${size}px`, height: `${size}px` }}>
        {(s.name || s.id).slice(0, 1).toUpperCase()}
      </span>
    );
  return (
    <img
      class="tpl-logo"
      src={logoPath(s)}
      alt=""
      width={size}
      height={size}
      loading="lazy"
      decoding="async"
      data-testid="template-logo"
      onError={() => setFailed(true)}
    />
  );
}

function Tags({ tags }: { tags: string[] }) {
  if (tags.length === 0) return null;
  return (
    <ul class="tpl-tags" aria-label="Tags">
      {tags.map((t) => (
        <li key={t}>{t}</li>
      ))}
    </ul>
  );
}

function Card({ org, s }: { org: string; s: Summary }) {
  const hid = `tpl-${s.catalog}-${s.id}`.replace(/[^A-Za-z0-9_-]/g, "-");
  return (
    <li class="card tpl-card" data-testid={`template-${s.ref}`}>
      <div class="tpl-card-head">
        <Logo s={s} />
        <div>
          <h2 id={hid}>
            <a href={templatePath(org, s.ref)}>{s.name || s.id}</a>
          </h2>
          <span class="muted small">{`${s.catalog === "builtin" ? "built in" : s.catalog}${s.version ? ` · ${s.version}` : ""}`}</span>
        </div>
      </div>
      <p class="tpl-description" data-testid="template-description">
        {s.description}
      </p>
      <Tags tags={s.tags} />
    </li>
  );
}

function useInstances(org: string) {
  const [rows, setRows] = useState<Instance[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const load = useCallback(
    () =>
      templates
        .instanceList(org)
        .then((r) => {
          setRows(Array.isArray(r?.instances) ? r.instances : []);
          setError(null);
        })
        .catch((e) => setError(errorText(e))),
    [org],
  );
  // A run in progress moves its record; otherwise the list is read now
  // and when the tab is shown again.
  const busy = (rows ?? []).some(isRunning);
  usePoll(load, busy ? 2000 : 15000, [org, busy]);
  useEffect(() => {
    const f = () => void load();
    window.addEventListener(TEMPLATES_CHANGED, f);
    return () => window.removeEventListener(TEMPLATES_CHANGED, f);
  }, [load]);
  return { rows, error };
}

function progress(i: Instance) {
  if (!i.stopped) return <span data-testid="instance-state">deployed</span>;
  if (isRunning(i))
    return <span data-testid="instance-state">{`deploying ${i.stopped.app} (${i.apps.indexOf(i.stopped.app) + 1} of ${i.apps.length})`}</span>;
  return <span class="tpl-stopped" data-testid="instance-state">{`stopped at ${i.stopped.app}: ${i.stopped.reason}`}</span>;
}

function RemoveInstance({ org, i }: { org: string; i: Instance }) {
  const running = useRunning(templateKey(org, i.name));
  if (running) return <span class="muted">{`${running.what} is running`}</span>;
  return (
    <ConfirmByTyping
      label="Remove"
      title={`Remove the template instance ${i.name}`}
      word={i.name}
      action="Remove the instance"
      testid={`remove-instance-${i.name}`}
      run={async () => {
        const r = await templates.instanceDelete(org, { name: i.name });
        const apps: string[] = Array.isArray(r?.apps) ? r.apps : [];
        toast(`${i.name} removed${apps.length ? ` with its apps ${apps.join(", ")}` : ""}`);
        // Every instance list on the page reads again.
        window.dispatchEvent(new Event(TEMPLATES_CHANGED));
      }}
    >
      <p>{`Its apps (${i.apps.join(", ") || "none"}) and the secrets it made are deleted. Named volumes are kept.`}</p>
    </ConfirmByTyping>
  );
}

// The instances deployed in the org, of one template when `ref` is given.
export function TemplateInstances({ org, ref_, canChange }: { org: string; ref_?: string; canChange: boolean }) {
  const { rows, error } = useInstances(org);
  const shown = (rows ?? []).filter((i) => !ref_ || i.template === ref_);
  return (
    <Section title={ref_ ? "Deployed from this template" : "Deployed templates"}>
      <ErrorBox error={error} />
      {rows === null && !error && <p class="loading">Loading…</p>}
      {rows !== null && (
        <Table
          label="Template instances"
          testid="template-instances"
          rows={shown}
          rowKey={(i) => i.name}
          rowTestid={(i) => `instance-${i.name}`}
          empty="Nothing deployed yet."
          columns={[
            { label: "Instance", head: true, cell: (i) => i.name },
            { label: "Template", wide: true, cell: (i) => <a href={templatePath(org, i.template)}>{i.template}</a> },
            { label: "Where", cell: (i) => `${i.project} / ${i.environment}` },
            {
              label: "Apps",
              cell: (i) => (
                <span class="tpl-apps">
                  {i.apps.map((a) => (
                    <a key={a} href={orgPath(org, `/apps/${encodeURIComponent(a)}`)}>
                      {a}
                    </a>
                  ))}
                </span>
              ),
            },
            {
              label: "Addresses",
              wide: true,
              cell: (i) =>
                i.urls.length === 0
                  ? "—"
                  : i.urls.map((u) => {
                      const href = webAddress(u);
                      return (
                        <span key={u} class="tpl-url">
                          {href ? (
                            <a href={href} target="_blank" rel="noopener noreferrer">
                              {u}
                            </a>
                          ) : (
                            u
                          )}
                        </span>
                      );
                    }),
            },
            { label: "State", cell: progress },
            { label: "Created", wide: true, cell: (i) => `${ago(i.created_at)} by ${i.created_by}` },
            ...(canChange ? [{ label: "Actions", cell: (i: Instance) => <RemoveInstance org={org} i={i} /> }] : []),
          ]}
        />
      )}
    </Section>
  );
}

export function TemplateList({ org }: { org: string }) {
  const role = useRole();
  // An org's route narrows a platform admin to the org: whether this
  // person adds catalogs is the session's word.
  const platformAdmin = useSession().me?.platform_admin === true || role.platformAdmin;
  const [list, setList] = useState<Summary[] | null>(null);
  const [errors, setErrors] = useState<string[]>([]);
  const [error, setError] = useState<string | null>(null);
  const [query, setQuery] = useState("");
  const [tag, setTag] = useState("");
  const load = useCallback(
    () =>
      templates
        .list(org)
        .then((r) => {
          setList(Array.isArray(r?.templates) ? r.templates : []);
          setErrors(Array.isArray(r?.errors) ? r.errors : []);
          setError(null);
        })
        .catch((e) => setError(errorText(e))),
    [org],
  );
  usePoll(load, 0, [org]);
  const tags = useMemo(() => [...new Set((list ?? []).flatMap((s) => s.tags))].sort(), [list]);
  const shown = (list ?? []).filter((s) => matches(s, query, tag));
  return (
    <div class="page" data-testid="templates-page">
      <div class="page-head">
        <h1>Templates</h1>
      </div>
      <div class="filters" role="search">
        <div class="field">
          <label for="f-template-query">Search</label>
          <input id="f-template-query" type="search" value={query} onInput={(e) => setQuery((e.currentTarget as HTMLInputElement).value)} />
        </div>
        <div class="field">
          <label for="f-template-tag">Tag</label>
          <select id="f-template-tag" value={tag} onChange={(e) => setTag((e.currentTarget as HTMLSelectElement).value)}>
            <option value="">all</option>
            {tags.map((t) => (
              <option key={t} value={t}>
                {t}
              </option>
            ))}
          </select>
        </div>
      </div>
      <ErrorBox error={error} />
      {errors.length > 0 && (
        <div class="note" role="status" data-testid="catalog-errors">
          <p>Some catalogs could not be read:</p>
          <ul>
            {errors.map((e) => (
              <li key={e}>{e}</li>
            ))}
          </ul>
        </div>
      )}
      {list === null && !error && <p class="loading">Loading…</p>}
      {list !== null &&
        (shown.length === 0 ? (
          <Empty>{list.length === 0 ? "No templates." : "No template matches the search."}</Empty>
        ) : (
          <ul class="tpl-cards" data-testid="template-list" aria-label="Templates">
            {shown.map((s) => (
              <Card key={s.ref} org={org} s={s} />
            ))}
          </ul>
        ))}
      <TemplateInstances org={org} canChange={role.canChange} />
      {(role.canAdmin || platformAdmin) && <Lazy load={catalogs} name="Catalogs" props={{ org, canEdit: platformAdmin, reload: load }} />}
    </div>
  );
}

function Variables({ vars }: { vars: NonNullable<TemplateDetail["variables"]> }) {
  return (
    <Table
      label="Variables"
      testid="template-variables"
      rows={vars}
      rowKey={(v) => v.name}
      rowTestid={(v) => `variable-${v.name}`}
      empty="This template takes no variables."
      columns={[
        {
          label: "Variable",
          head: true,
          cell: (v) => (
            <>
              {v.label || v.name}
              <span class="tpl-var-kind">
                <code>{v.name}</code>
                {` · ${v.type || "string"}`}
              </span>
            </>
          ),
        },
        {
          label: "Default",
          cell: (v) =>
            v.generated ? (
              <span data-testid="generated">generated secret</span>
            ) : v.secret ? (
              <span class="muted">secret{v.default !== undefined ? " (has a default)" : ""}</span>
            ) : v.default !== undefined && v.default !== "" ? (
              <code>{v.default}</code>
            ) : (
              <span class="muted">{v.required ? "required" : "—"}</span>
            ),
        },
        { label: "Description", wide: true, cell: (v) => v.description || "" },
      ]}
    />
  );
}

export function TemplatePage({ org, id }: { org: string; id: string }) {
  const role = useRole();
  const [detail, setDetail] = useState<TemplateDetail | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [missing, setMissing] = useState(false);
  usePoll(
    () =>
      templates
        .get(org, { template: id })
        .then((r: TemplateDetail) => {
          setDetail(r);
          setError(null);
        })
        .catch((e) => {
          if (e instanceof ApiError && e.code === "not_found") setMissing(true);
          setError(errorText(e));
        }),
    0,
    [org, id],
  );
  const back = (
    <p class="crumbs">
      <a href={orgPath(org, "/templates")}>Templates</a> /
    </p>
  );
  if (!detail)
    return (
      <div class="page">
        {back}
        <h1>{id}</h1>
        <ErrorBox error={error} />
        {missing && <a href={orgPath(org, "/templates")}>Back to the templates</a>}
        {!error && <p class="loading">Loading…</p>}
      </div>
    );
  const s = detail.template;
  const refused = detail.compatibility?.status === "refused" || !detail.variables;
  const links = Object.entries(s.links || {}).filter(([, u]) => webAddress(u));
  return (
    <div class="page" data-testid="template-page">
      {back}
      <div class="page-head tpl-head">
        <Logo s={s} size={64} />
        <h1>{s.name || s.id}</h1>
        <span class="muted">{`${s.ref}${s.version ? ` · version ${s.version}` : ""}`}</span>
      </div>
      <p class="tpl-description" data-testid="template-description">
        {s.description}
      </p>
      <Tags tags={s.tags} />
      {links.length > 0 && (
        <ul class="tpl-links" aria-label="Links">
          {links.map(([k, u]) => (
            <li key={k}>
              <a href={webAddress(u)!} target="_blank" rel="noopener noreferrer">
                {k}
              </a>
            </li>
          ))}
        </ul>
      )}
      {detail.compatibility && (
        <div class={detail.compatibility.status === "refused" ? "error" : "note"} data-testid="compatibility">
          <p>{`Translated from ${s.format}: ${detail.compatibility.status}`}</p>
          <ul>
            {[...(detail.compatibility.refusals ?? []), ...(detail.compatibility.notes ?? [])].map((n) => (
              <li key={n}>{n}</li>
            ))}
          </ul>
        </div>
      )}
      {detail.apps && (
        <Section title="Services">
          <div class="tpl-table">
            <Table
              label="Services"
              testid="template-apps"
              rows={detail.apps}
              rowKey={(a) => a.key}
              rowTestid={(a) => `app-${a.key}`}
              empty="No services."
              columns={[
                { label: "Service", head: true, cell: (a) => `${a.key}${detail.main === a.key ? " (main)" : ""}` },
                { label: "Image", cell: (a) => <code>{a.image}</code> },
                { label: "Port", num: true, cell: (a) => (a.port === null ? "—" : String(a.port)) },
                { label: "Domains", num: true, wide: true, cell: (a) => String(a.domains) },
                { label: "Volumes", wide: true, cell: (a) => a.volumes.join(", ") || "—" },
                { label: "Depends on", wide: true, cell: (a) => a.depends_on.join(", ") || "—" },
              ]}
            />
          </div>
        </Section>
      )}
      {detail.variables && (
        <Section title="Variables">
          <div class="tpl-table">
            <Variables vars={detail.variables} />
          </div>
        </Section>
      )}
      {detail.notes && detail.notes.length > 0 && (
        <Section title="Notes">
          <ul data-testid="template-notes">
            {detail.notes.map((n) => (
              <li key={n}>{n}</li>
            ))}
          </ul>
        </Section>
      )}
      {role.canChange && !refused && <Lazy load={deployForm} name="DeployForm" props={{ org, detail }} />}
      <TemplateInstances org={org} ref_={s.ref} canChange={role.canChange} />
    </div>
  );
}
