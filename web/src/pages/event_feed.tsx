// A list of daemon events, newest first: time, level, where, and the
// message as text; one row per happening (oneRowEach).
import { useMemo } from "preact/hooks";
import { eventOrg, eventStackName, oneRowEach, type DaemonEvent } from "../events";
import { stackPath } from "../stack_util";

function time(at: number | undefined): string {
  if (!at || !Number.isFinite(at)) return "";
  return new Date(at).toLocaleTimeString();
}

export function EventFeed({ org, events, testid, hideStack }: { org: string; events: DaemonEvent[]; testid?: string; hideStack?: boolean }) {
  const rows = useMemo(() => oneRowEach(events), [events]);
  return (
    <ol class="feed" data-testid={testid} aria-label="Events, newest first" tabIndex={0}>
      {rows.map((e, i) => {
        const name = eventStackName(e);
        return (
          <li key={e.seq !== undefined ? `${e.seq}-${e.at}` : i} class={`feed-row level-${e.level ?? "info"}`} data-testid="event-row">
            <time class="muted">{time(e.at)}</time>
            {e.level && e.level !== "info" && <span class="level">{e.level}</span>}
            {!hideStack && name && eventOrg(e) === org && (
              <a href={stackPath(org, name)} class="feed-where">
                {name}
              </a>
            )}
            {e.service && <span class="feed-where muted">{e.service}</span>}
            <span class="feed-message">{e.message ?? ""}</span>
          </li>
        );
      })}
    </ol>
  );
}
