// A shell in one replica of a stack over the daemon's terminal websocket
// (the pane the workspace terminal uses), and a one-off command in a
// service with its output and exit status.
import { useState } from "preact/hooks";
import * as stacks from "../data/stacks";
import type { StackStatus } from "../stack_util";
import { MembersOnlyTerminal, ReplicaExec, ReplicaShell } from "./terminal_section";

export function StackTerminal({ org, name, status, canChange }: { org: string; name: string; status: StackStatus | null; canChange: boolean }) {
  const replicas = (status?.services ?? []).flatMap((s) =>
    [...s.instances].sort((a, b) => a.slot - b.slot).map((i) => ({ instance: i.name, text: `${s.service}: ${i.name}`, running: i.status === "Running" })),
  );
  const [service, setService] = useState("");
  const svc = service || status?.services[0]?.service || "";
  if (!canChange) return <MembersOnlyTerminal />;
  return (
    <div data-testid="stack-terminal">
      <ReplicaShell org={org} replicas={replicas} />
      <ReplicaExec testid="stack-exec-form" field="stack_command" exec={(argv) => stacks.exec(org, name, svc, argv)}>
        <div class="field">
          <label for="f-exec-service">Service</label>
          <select id="f-exec-service" value={svc} onChange={(e) => setService((e.currentTarget as HTMLSelectElement).value)}>
            {(status?.services ?? []).map((s) => (
              <option key={s.service} value={s.service}>
                {s.service}
              </option>
            ))}
          </select>
        </div>
      </ReplicaExec>
    </div>
  );
}
