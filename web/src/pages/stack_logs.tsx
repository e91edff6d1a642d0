// A stack service's logs: the replicas' recent output, followed while the
// tab is open, filtered with highlighting, saved as a file; and the kept
// output of the service's last replica that failed to come up.
import { useState } from "preact/hooks";
import * as stacks from "../data/stacks";
import type { StackStatus } from "../stack_util";
import { ErrorBox, Section, errorText } from "../ui";
import { FailedAttempt, LogsPanel, ReplicaPicker, type Failed } from "./logs_panel";

export function StackLogs({ org, name, status }: { org: string; name: string; status: StackStatus | null }) {
  const services = status?.services.map((s) => s.service) ?? [];
  const [service, setService] = useState(services[0] ?? "");
  const [slot, setSlot] = useState("");
  const [failed, setFailed] = useState<Failed | null>(null);
  const [failedError, setFailedError] = useState<string | null>(null);
  const svc = service || services[0] || "";
  const slots = status?.services.find((s) => s.service === svc)?.instances.map((i) => i.slot).sort((a, b) => a - b) ?? [];
  return (
    <LogsPanel
      testid="stack-logs"
      ready={!!svc}
      read={(tail, since) => {
        return stacks.logs(org, { name, service: svc, tail, since: since || undefined, slot: slot ? Number(slot) : undefined });
      }}
      onAnswer={(r) => {
        if (r?.last_failed_attempt) setFailed(r.last_failed_attempt);
      }}
      picks={[svc, slot]}
      file={`${name}-${svc}.log`}
      label={`Logs of ${svc}`}
      hint="Choose a service and read its logs."
      after={
        <Section title="Last failed replica">
          <button
            type="button"
            data-testid="failed-log"
            onClick={async () => {
              setFailedError(null);
              try {
                const r = await stacks.logs(org, { name, service: svc, failed: true });
                setFailed(r?.last_failed_attempt ?? null);
              } catch (e) {
                setFailed(null);
                setFailedError(errorText(e));
              }
            }}
          >
            {`Read ${svc || "the service"}'s last failed replica`}
          </button>
          <ErrorBox error={failedError} />
          {failed && <FailedAttempt failed={failed} />}
        </Section>
      }
    >
      <div class="field">
        <label for="f-log-service">Service</label>
        <select id="f-log-service" value={svc} onChange={(e) => (setService((e.currentTarget as HTMLSelectElement).value), setSlot(""))}>
          {services.map((s) => (
            <option key={s} value={s}>
              {s}
            </option>
          ))}
        </select>
      </div>
      <ReplicaPicker value={slot} onChange={setSlot} slots={slots} word="slot" />
    </LogsPanel>
  );
}
