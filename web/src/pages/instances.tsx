// Every instance of the org (stack and app replicas, databases, sandboxes,
// workspaces, build machines): what it belongs to, its state, addresses and
// load; one instance's details, a restart, and a small file read by admins.
import { useCallback, useEffect, useState } from "preact/hooks";
import { ApiError } from "../api";
import * as instances from "../data/instances";
import type { Kind, Row } from "../data/instances";
import { usePoll } from "../live";
import { navigate } from "../router";
import { stackPath } from "../stack_util";
import { toast } from "../toast";
import { ActionButton, ActionForm, ErrorBox, Field, Section, StateGlyph, Table, bytes, errorText, pct, when } from "../ui";
import { useRole } from "../use_role";

const KINDS = ["all", "stack", "app", "database", "sandbox", "workspace", "build", "tunnel"];

const instPath = (org: string, name = "") => `/orgs/${encodeURIComponent(org)}/instances${name ? `/${encodeURIComponent(name)}` : ""}`;

function Owner({ org, r }: { org: string; r: Row }) {
  if (r.stack) return <a href={stackPath(org, r.stack)}>{`stack ${r.stack}${r.service ? ` / ${r.service}` : ""}`}</a>;
  if (r.app) return <span>{`app ${r.app}`}</span>;
  if (r.kind === "sandbox" || r.kind === "workspace")
    return <a href={`/orgs/${encodeURIComponent(org)}/sandboxes/${encodeURIComponent(r.name)}`}>{r.kind}</a>;
  return <span>{r.kind}</span>;
}

export function Instances({ org }: { org: string }) {
  const role = useRole();
  const [rows, setRows] = useState<Row[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [kind, setKind] = useState<Kind | "all">("all");
  const [text, setText] = useState("");
  const load = useCallback(
    () =>
      instances
        .list(org, kind)
        .then((r) => (setRows(r), setError(null)))
        .catch((e) => setError(errorText(e))),
    [org, kind],
  );
  usePoll(load, 5000, [org, kind]);
  const needle = text.trim().toLowerCase();
  const shown = (rows ?? []).filter((r) => !needle || r.name.toLowerCase().includes(needle));
  return (
    <div class="page">
      <h1>Instances</h1>
      <div class="filters" role="search">
        <div class="field">
          <label for="f-inst-filter">Filter by name</label>
          <input id="f-inst-filter" type="search" value={text} onInput={(e) => setText((e.currentTarget as HTMLInputElement).value)} />
        </div>
        <div class="field">
          <label for="f-inst-kind">Kind</label>
          <select id="f-inst-kind" value={kind} onChange={(e) => setKind((e.currentTarget as HTMLSelectElement).value as Kind | "all")}>
            {KINDS.map((k) => (
              <option key={k} value={k}>
                {k}
              </option>
            ))}
          </select>
        </div>
      </div>
      <ErrorBox error={error} />
      {rows === null && !error && <p class="loading">Loading…</p>}
      {rows !== null && (
        <Table
          label="Instances"
          testid="instance-list"
          rows={shown}
          rowKey={(r) => r.name}
          rowTestid={(r) => `instance-${r.name}`}
          empty="No instances."
          columns={[
            { label: "Instance", head: true, cell: (r) => <a href={instPath(org, r.name)}>{r.name}</a> },
            { label: "Belongs to", cell: (r) => <Owner org={org} r={r} /> },
            { label: "State", cell: (r) => <StateGlyph state={r.status} /> },
            { label: "Address", wide: true, cell: (r) => r.ip ?? "—" },
            { label: "CPU", num: true, wide: true, cell: (r) => pct(r.cpu_pct) },
            { label: "Memory", num: true, wide: true, cell: (r) => bytes(r.mem_bytes) },
            ...(role.canChange
              ? [
                  {
                    label: "Actions",
                    cell: (r: Row) => (
                      <ActionButton
                        label="Restart"
                        ariaLabel={`Restart ${r.name}`}
                        testid={`restart-${r.name}`}
                        confirm={`Restart ${r.name}?`}
                        run={async () => {
                          await instances.restart(org, r.name);
                          toast(`${r.name} restarted`);
                          load();
                        }}
                      />
                    ),
                  },
                ]
              : []),
          ]}
        />
      )}
    </div>
  );
}

function FileRead({ org, name }: { org: string; name: string }) {
  const [path, setPath] = useState("/etc/hostname");
  const [got, setGot] = useState<any>(null);
  return (
    <Section title="Read a file">
      <ActionForm
        label="Read"
        class="form inline"
        testid="file-read-form"
        run={async () => {
          setGot(null);
          setGot(await instances.readFile(org, name, path.trim()));
        }}
      >
        <Field label="Absolute path" name="file_path" value={path} onInput={setPath} required />
      </ActionForm>
      {got && (
        <div class="output">
          <p class="muted">{`${String(got.path)} · ${bytes(got.size)} · ${String(got.encoding)}`}</p>
          <pre data-testid="file-content">{String(got.content ?? "")}</pre>
        </div>
      )}
    </Section>
  );
}

export function InstancePage({ org, name }: { org: string; name: string }) {
  const role = useRole();
  const [d, setD] = useState<any>(null);
  const [error, setError] = useState<string | null>(null);
  const [gone, setGone] = useState(false);
  usePoll(
    () =>
      gone
        ? undefined
        : instances
            .get(org, name)
            .then((r) => (setD(r), setError(null)))
            .catch((e) => (e instanceof ApiError && e.status === 404 ? setGone(true) : setError(errorText(e)))),
    5000,
    [org, name, gone],
  );
  if (gone) return <Gone org={org} name={name} />;
  const history: any[] = Array.isArray(d?.history) ? d.history : [];
  return (
    <div class="page" data-testid="instance-page">
      <p class="crumbs">
        <a href={instPath(org)}>Instances</a> /
      </p>
      <div class="page-head">
        <h1>{name}</h1>
        {d && <StateGlyph state={String(d.status)} />}
      </div>
      <ErrorBox error={error} />
      {d && (
        <>
          <dl class="facts" data-testid="instance-facts">
            <dt>Kind</dt>
            <dd>{String(d.kind)}</dd>
            {d.stack && (
              <>
                <dt>Stack</dt>
                <dd>
                  <a href={stackPath(org, String(d.stack))}>{String(d.stack)}</a>
                  {d.service ? ` / ${String(d.service)}, slot ${String(d.slot)}` : ""}
                </dd>
              </>
            )}
            {d.app && (
              <>
                <dt>App</dt>
                <dd>{String(d.app)}</dd>
              </>
            )}
            <dt>Image</dt>
            <dd>{String(d.image ?? "—")}</dd>
            <dt>Revision</dt>
            <dd>{String(d.revision ?? "—")}</dd>
            <dt>Address</dt>
            <dd>{String(d.ip ?? "—")}</dd>
            <dt>Health</dt>
            <dd>{`${String(d.health ?? "—")}${d.in_rotation === false ? " (out of rotation)" : ""}`}</dd>
            <dt>Restarts</dt>
            <dd>{String(d.restarts ?? 0)}</dd>
            <dt>CPU</dt>
            <dd>{pct(d.cpu_pct)}</dd>
            <dt>Memory</dt>
            <dd>{bytes(d.mem_bytes)}</dd>
            <dt>Disk</dt>
            <dd>{bytes(d.disk_bytes)}</dd>
            <dt>Published ports</dt>
            <dd>{(d.published_ports ?? []).map((p: any) => `${String(p.listen)} → ${String(p.target)}`).join(", ") || "—"}</dd>
            <dt>Created</dt>
            <dd>{String(d.created_at ?? "—")}</dd>
            {d.last_probe && (
              <>
                <dt>Last probe</dt>
                <dd>
                  <pre>{String(d.last_probe)}</pre>
                </dd>
              </>
            )}
          </dl>
          {role.canChange && (
            <div class="actions">
              <ActionButton
                label="Restart"
                testid="restart"
                confirm={`Restart ${name}?`}
                run={async () => {
                  // A stack's replica comes back under a new name: the
                  // page follows it.
                  const r = await instances.restart(org, name, true);
                  const next = typeof r?.replacement?.name === "string" ? r.replacement.name : null;
                  if (next && next !== name) {
                    toast(`${name} was replaced by ${next}`);
                    navigate(instPath(org, next), true);
                  } else toast(`${name} restarted`);
                }}
              />
            </div>
          )}
          {role.canAdmin && <FileRead org={org} name={name} />}
          <Section title="History">
            <Table
              label="History of the instance"
              rows={history}
              rowKey={(h) => String(h.id)}
              empty="Nothing recorded."
              columns={[
                { label: "When", cell: (h) => when(h.time / 1000) },
                { label: "What", cell: (h) => String(h.kind ?? "") },
                { label: "Who", wide: true, cell: (h) => String(h.actor ?? "") },
                { label: "Note", wide: true, cell: (h) => String(h.message ?? "") },
              ]}
            />
          </Section>
        </>
      )}
    </div>
  );
}

// An instance that is no longer there: a replica replaced by another (its
// slot's new instance linked, and its service), or one removed.
function Gone({ org, name }: { org: string; name: string }) {
  const [rows, setRows] = useState<Row[] | null>(null);
  useEffect(() => {
    instances
      .list(org)
      .then(setRows)
      .catch(() => setRows([]));
  }, [org, name]);
  const next = rows ? instances.replacementOf(name, rows) : null;
  return (
    <div class="page" data-testid="instance-gone">
      <p class="crumbs">
        <a href={instPath(org)}>Instances</a> /
      </p>
      <h1>{name}</h1>
      {rows === null && <p class="loading">Loading…</p>}
      {rows !== null && next && (
        <p data-testid="instance-replaced">
          {`${name} was replaced: slot ${next.slot ?? "?"} of `}
          {next.stack ? <a href={stackPath(org, next.stack)}>{`${next.stack} / ${next.service ?? ""}`}</a> : `app ${next.app ?? ""}`}
          {" now runs as "}
          <a href={instPath(org, next.name)} data-testid="replacement-link">
            {next.name}
          </a>
          .
        </p>
      )}
      {rows !== null && !next && <p data-testid="instance-missing">{`No instance ${name} runs in ${org} any more.`}</p>}
    </div>
  );
}
