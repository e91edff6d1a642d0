// What the controller and incusd did, as a timeline. Markers (kyv stopped,
// incus events missed) show as gaps: nothing was watching then.
import { useEffect, useState } from "preact/hooks";
import type { Obj } from "../api";
import { ActionButton, ActionForm, Empty, ErrorBox, Field, Select, errorText, when } from "../ui";
import * as history from "../data/history";
import type { ToolArgs } from "../data/call";

type HistoryQuery = ToolArgs<"history_query">;

const SOURCES = ["all", "controller", "incus", "audit", "marker"];

function isGap(i: Obj) {
  return i.source === "marker" || i.kind === "incus.gap" || i.kind === "serve.stopped";
}

export function History({ org }: { org: string }) {
  const [object, setObject] = useState("");
  const [source, setSource] = useState("all");
  const [query, setQuery] = useState<HistoryQuery>({});
  const [items, setItems] = useState<Obj[] | null>(null);
  const [next, setNext] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    let gone = false;
    history
      .query(org, { org, limit: 200, ...query })
      .then((r) => {
        if (gone) return;
        setItems(Array.isArray(r?.items) ? r.items : []);
        setNext(typeof r?.next === "string" ? r.next : null);
        setError(null);
      })
      .catch((e) => !gone && setError(errorText(e)));
    return () => {
      gone = true;
    };
  }, [org, query]);
  return (
    <div class="page">
      <h1>History</h1>
      <p>
        <a href={`/orgs/${encodeURIComponent(org)}/audit`}>The audit log</a>
      </p>
      <ActionForm
        label="Show"
        class="form inline"
        testid="history-filters"
        run={async () => {
          const q: HistoryQuery = {};
          if (object.trim()) q.object = object.trim();
          if (source !== "all") q.source = source === "marker" ? "marker" : `${source},marker`;
          setQuery(q);
        }}
      >
        <Field label="About (instance, stack, app…)" name="history-object" value={object} onInput={setObject} />
        <Select label="Source" name="history-source" value={source} options={SOURCES} onChange={setSource} />
      </ActionForm>
      <ErrorBox error={error} />
      {items && items.length === 0 && <Empty>Nothing happened in this range.</Empty>}
      {items && items.length > 0 && (
        <ol class="timeline" data-testid="history">
          {items.map((i) => (
            <li key={`${i.source}-${i.id}`} class={isGap(i) ? "timeline-gap" : undefined} data-source={String(i.source ?? "")}>
              <time>{when(i.time / 1000)}</time>{" "}
              {isGap(i) && <strong>Not watching: </strong>}
              <span class="muted">{String(i.source ?? "")}</span> <span>{String(i.kind ?? "")}</span>
              {i.object && <span> · {String(i.object)}</span>}
              {i.actor && <span> · by {String(i.actor)}</span>}
              {i.message && <span> — {String(i.message)}</span>}
              {i.inferred && <span class="muted"> (linked by time and name)</span>}
            </li>
          ))}
        </ol>
      )}
      {next && (
        <ActionButton
          label="Older"
          testid="history-more"
          run={async () => {
            const r = await history.query(org, { org, limit: 200, ...query, before: next });
            setItems([...(items ?? []), ...(Array.isArray(r?.items) ? r.items : [])]);
            setNext(typeof r?.next === "string" ? r.next : null);
          }}
        />
      )}
    </div>
  );
}
