// A shell in one of an app's replicas over the daemon's terminal websocket,
// and a one-off command in a replica with its output and exit status.
import { useState } from "preact/hooks";
import { type Obj } from "../api";
import { usePoll } from "../live";
import { errorText } from "../ui";
import { useRole } from "../use_role";
import type { AppTabProps } from "./app_tab";
import { MembersOnlyTerminal, ReplicaExec, ReplicaShell } from "./terminal_section";
import * as apps from "../data/apps";

type Replica = { replica: number; instance: string; status: string };

export function TerminalTab({ org, name }: AppTabProps) {
  const role = useRole();
  const [replicas, setReplicas] = useState<Replica[]>([]);
  const [error, setError] = useState<string | null>(null);
  const [slot, setSlot] = useState("");
  usePoll(
    async () => {
      if (!role.canChange) return;
      try {
        const r: Obj = await apps.top(org, name);
        const list: Replica[] = (Array.isArray(r?.replicas) ? r.replicas : []).map((x: Obj) => ({ replica: x.replica, instance: x.instance, status: String(x.status ?? "") }));
        setReplicas(list.sort((a, b) => a.replica - b.replica));
        setError(null);
      } catch (e) {
        setError(errorText(e));
      }
    },
    10000,
    [org, name, role.canChange],
  );
  if (!role.canChange) return <MembersOnlyTerminal />;
  return (
    <div data-testid="app-terminal">
      <ReplicaShell
        org={org}
        error={error}
        replicas={replicas.map((r) => ({ instance: r.instance, text: `${r.replica}: ${r.instance}`, running: r.status.toLowerCase() === "running" }))}
      />
      <ReplicaExec
        testid="app-exec-form"
        field="app_command"
        exec={(argv) => {
          return apps.exec(org, name, argv, slot ? Number(slot) : undefined);
        }}
      >
        <div class="field">
          <label for="f-exec-replica">Replica</label>
          <select id="f-exec-replica" value={slot} onChange={(e) => setSlot((e.currentTarget as HTMLSelectElement).value)}>
            <option value="">a running one</option>
            {replicas.map((r) => (
              <option key={r.instance} value={String(r.replica)}>
                {`${r.replica}: ${r.instance}`}
              </option>
            ))}
          </select>
        </div>
      </ReplicaExec>
    </div>
  );
}
