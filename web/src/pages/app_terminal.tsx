// A shell in one of an app's replicas over the daemon's terminal websocket,
// and a one-off command in a replica with its output and exit status.
import { useState } from "preact/hooks";
import { api, type Obj } from "../api";
import { splitArgv } from "../argv";
import { usePoll } from "../live";
import { ActionForm, Empty, ErrorBox, Field, Section, errorText } from "../ui";
import { useRole } from "../use-role";
import type { AppTabProps } from "./app_tab";
import { ExecOutput, Screen, type ExecResult } from "./terminal_section";

type Replica = { replica: number; instance: string; status: string };

export function TerminalTab({ org, name }: AppTabProps) {
  const role = useRole();
  const [replicas, setReplicas] = useState<Replica[]>([]);
  const [error, setError] = useState<string | null>(null);
  const [pick, setPick] = useState("");
  const [open, setOpen] = useState<{ instance: string; n: number } | null>(null);
  const [opened, setOpened] = useState(0);
  const [slot, setSlot] = useState("");
  const [line, setLine] = useState("");
  const [result, setResult] = useState<ExecResult | null>(null);
  usePoll(
    async () => {
      if (!role.canChange) return;
      try {
        const r: Obj = await api.tool("app_top", { name }, org);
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
  if (!role.canChange)
    return (
      <Section title="Terminal">
        <Empty>A shell and commands in the replicas are for members of the org.</Empty>
      </Section>
    );
  const running = (r: Replica) => r.status.toLowerCase() === "running";
  const chosen = pick || replicas.find(running)?.instance || "";
  return (
    <div data-testid="app-terminal">
      <Section title="Shell in a replica">
        <ErrorBox error={error} />
        {replicas.length === 0 && !error && <Empty>No replicas run.</Empty>}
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
                  <option key={r.instance} value={r.instance} disabled={!running(r)}>
                    {`${r.replica}: ${r.instance}${running(r) ? "" : " (not running)"}`}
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
          testid="app-exec-form"
          run={async () => {
            const argv = splitArgv(line);
            if (argv.length === 0) throw new Error("type a command first");
            setResult(null);
            const args: Obj = { name, argv };
            if (slot) args.replica = Number(slot);
            setResult(await api.tool("app_exec", args, org));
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
          <Field label="Command" name="app_command" value={line} onInput={setLine} placeholder="echo hello" required />
        </ActionForm>
        {result && <ExecOutput result={result} />}
      </Section>
    </div>
  );
}
