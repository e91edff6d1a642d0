// A shell in one replica of a stack over the daemon's terminal websocket
// (the pane the workspace terminal uses), and a one-off command in a
// service with its output and exit status.
import { useState } from "preact/hooks";
import { api } from "../api";
import { splitArgv } from "../argv";
import type { StackStatus } from "../stack-util";
import { ActionForm, Empty, Field, Section } from "../ui";
import { ExecOutput, Screen, type ExecResult } from "./terminal_section";

export function StackTerminal({ org, name, status, canChange }: { org: string; name: string; status: StackStatus | null; canChange: boolean }) {
  const replicas = (status?.services ?? []).flatMap((s) =>
    [...s.instances].sort((a, b) => a.slot - b.slot).map((i) => ({ service: s.service, name: i.name, running: i.status === "Running" })),
  );
  const [pick, setPick] = useState("");
  const [open, setOpen] = useState<{ instance: string; n: number } | null>(null);
  const [opened, setOpened] = useState(0);
  const [service, setService] = useState("");
  const [line, setLine] = useState("");
  const [result, setResult] = useState<ExecResult | null>(null);
  const chosen = pick || replicas.find((r) => r.running)?.name || "";
  const svc = service || status?.services[0]?.service || "";
  if (!canChange)
    return (
      <Section title="Terminal">
        <Empty>A shell and commands in the replicas are for members of the org.</Empty>
      </Section>
    );
  return (
    <div data-testid="stack-terminal">
      <Section title="Shell in a replica">
        {replicas.length === 0 && <Empty>No replicas run.</Empty>}
        {replicas.length > 0 && !open && (
          <form
            class="form inline"
            onSubmit={(e) => {
              e.preventDefault();
              if (!chosen) return;
              setOpened(opened + 1);
              setOpen({ instance: chosen, n: opened + 1 });
            }}
          >
            <div class="field">
              <label for="f-term-replica">Replica</label>
              <select id="f-term-replica" value={chosen} onChange={(e) => setPick((e.currentTarget as HTMLSelectElement).value)}>
                {replicas.map((r) => (
                  <option key={r.name} value={r.name} disabled={!r.running}>
                    {`${r.service}: ${r.name}${r.running ? "" : " (not running)"}`}
                  </option>
                ))}
              </select>
            </div>
            <button type="submit" class="primary" data-testid="open-terminal">
              Open a shell
            </button>
          </form>
        )}
        {open && <Screen key={open.n} org={org} instance={open.instance} onClose={() => setOpen(null)} />}
      </Section>
      <Section title="Run a command">
        <ActionForm
          label="Run"
          class="form inline"
          testid="stack-exec-form"
          run={async () => {
            const argv = splitArgv(line);
            if (argv.length === 0) throw new Error("type a command first");
            setResult(null);
            setResult(await api.tool("stack_exec", { name, service: svc, argv }, org));
          }}
        >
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
          <Field label="Command" name="stack_command" value={line} onInput={setLine} placeholder="echo hello" required />
        </ActionForm>
        {result && <ExecOutput result={result} />}
      </Section>
    </div>
  );
}
