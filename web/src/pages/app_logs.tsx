// An app's logs: its replicas' recent output, followed while the tab is
// open, filtered with highlighting, saved as a file; and the kept output of
// a replica that failed to come up.
import { useState } from "preact/hooks";
import { Section } from "../ui";
import type { AppTabProps } from "./app_tab";
import { FailedAttempt, LogsPanel, ReplicaPicker, type Failed } from "./logs_panel";
import * as apps from "../data/apps";

export function LogsTab({ org, name }: AppTabProps) {
  const [slot, setSlot] = useState("");
  const [slots, setSlots] = useState<number[]>([]);
  const [failed, setFailed] = useState<Failed | null>(null);
  return (
    <LogsPanel
      testid="app-logs"
      read={(tail, since) => {
        return apps.logs(org, { name, tail, since: since || undefined, replica: slot ? Number(slot) : undefined });
      }}
      onAnswer={(r) => {
        const reps: Record<string, number> = r?.replicas ?? {};
        setSlots(Object.values(reps).sort((a, b) => a - b));
        setFailed(r?.last_failed_attempt ?? null);
      }}
      picks={[slot]}
      sortInstances
      file={`${name}.log`}
      label={`Logs of ${name}`}
      hint="Read the replicas' logs, or follow them."
      after={
        failed && (
          <Section title="Last failed replica">
            <FailedAttempt failed={failed} />
          </Section>
        )
      }
    >
      <ReplicaPicker value={slot} onChange={setSlot} slots={slots} word="replica" />
    </LogsPanel>
  );
}
