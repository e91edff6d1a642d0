// What an app's replicas use now: CPU, memory, disk and network per
// replica and in total, beside the app's limits.
import { useState } from "preact/hooks";
import { type Obj } from "../api";
import { usePoll } from "../live";
import { ErrorBox, Section, StateGlyph, Table, bytes, errorText, pct, when } from "../ui";
import type { AppTabProps } from "./app_tab";
import * as apps from "../data/apps";

export function ProcessesTab({ org, name }: AppTabProps) {
  const [top, setTop] = useState<Obj | null>(null);
  const [error, setError] = useState<string | null>(null);
  usePoll(
    async () => {
      try {
        setTop(await apps.top(org, name));
        setError(null);
      } catch (e) {
        setError(errorText(e));
      }
    },
    5000,
    [org, name],
  );
  const reps: Obj[] = Array.isArray(top?.replicas) ? top!.replicas : [];
  return (
    <div data-testid="app-processes">
      <Section title="Processes">
        <ErrorBox error={error} />
        {!top && !error && <p class="loading">Loading…</p>}
        {top && (
          <>
            <p class="muted" data-testid="top-total">
              {`${top.total?.replicas ?? reps.length} replicas · CPU ${pct(top.total?.cpu_pct)} · memory ${bytes(top.total?.mem_bytes)}`}
              {top.limits ? ` · limits: ${top.limits.cpus ?? "no"} CPUs, ${top.limits.memory ?? "no"} memory per replica` : " · no limits"}
              {top.sampled_at ? ` · sampled ${when(top.sampled_at)}` : ""}
            </p>
            <Table
              label={`Replicas of ${name}`}
              testid="top"
              rows={[...reps].sort((a, b) => a.replica - b.replica)}
              rowKey={(r) => String(r.instance)}
              rowTestid={(r) => `top-${r.replica}`}
              empty="No replicas run."
              columns={[
                { label: "Replica", head: true, cell: (r) => <a href={`/orgs/${encodeURIComponent(org)}/instances/${encodeURIComponent(r.instance)}`}>{`${r.replica}: ${r.instance}`}</a> },
                { label: "State", cell: (r) => <StateGlyph state={String(r.status ?? "")} /> },
                { label: "Health", wide: true, cell: (r) => `${r.health ?? "—"}${r.in_rotation ? "" : " (out of rotation)"}` },
                { label: "CPU", num: true, cell: (r) => pct(r.cpu_pct) },
                { label: "Memory", num: true, cell: (r) => bytes(r.mem_bytes) },
                { label: "Disk", num: true, wide: true, cell: (r) => bytes(r.disk_bytes) },
                { label: "Received", num: true, wide: true, cell: (r) => bytes(r.net_rx_bytes) },
                { label: "Sent", num: true, wide: true, cell: (r) => bytes(r.net_tx_bytes) },
              ]}
            />
          </>
        )}
      </Section>
    </div>
  );
}
