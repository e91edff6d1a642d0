// An app's logs: its replicas' recent output, followed while the tab is
// open, filtered with highlighting, saved as a file; and the kept output of
// a replica that failed to come up.
import { useRef, useState } from "preact/hooks";
import { api } from "../api";
import { usePoll } from "../live";
import { LogBuffer, LogView, downloadText, newLines, splitLines } from "../log-view";
import { ErrorBox, Field, Section, errorText, when } from "../ui";
import type { AppTabProps } from "./app_tab";

type Failed = { at_ms: number; instance: string; output: string; output_note?: string; reason: string };

export function LogsTab({ org, name }: AppTabProps) {
  const [slot, setSlot] = useState("");
  const [slots, setSlots] = useState<number[]>([]);
  const [tail, setTail] = useState("200");
  const [since, setSince] = useState("");
  const [filter, setFilter] = useState("");
  const [only, setOnly] = useState(false);
  const [follow, setFollow] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [note, setNote] = useState<string | null>(null);
  const [failed, setFailed] = useState<Failed | null>(null);
  const [version, setVersion] = useState(0);
  const [read, setRead] = useState(false);
  const buf = useRef(new LogBuffer());
  const tails = useRef(new Map<string, string[]>());

  const fetch = async (fresh: boolean) => {
    const args: Record<string, unknown> = { name };
    const n = parseInt(tail, 10);
    args.tail = Number.isFinite(n) ? Math.min(5000, Math.max(1, n)) : 200;
    if (since.trim()) args.since = since.trim();
    if (slot) args.replica = Number(slot);
    try {
      const r = await api.tool("app_logs", args, org);
      const logs: Record<string, string> = r?.logs ?? {};
      const names = Object.keys(logs).sort();
      const many = names.length > 1;
      if (fresh) {
        buf.current.replace([]);
        tails.current.clear();
      }
      for (const inst of names) {
        const lines = splitLines(String(logs[inst] ?? ""));
        const got = fresh ? lines : newLines(tails.current.get(inst) ?? [], lines);
        tails.current.set(inst, lines);
        buf.current.append(many ? got.map((l) => `${inst} | ${l}`) : got);
      }
      const reps: Record<string, number> = r?.replicas ?? {};
      setSlots(Object.values(reps).sort((a, b) => a - b));
      setNote(typeof r?.note === "string" ? r.note : null);
      setFailed(r?.last_failed_attempt ?? null);
      setError(null);
      setRead(true);
      setVersion(buf.current.version);
    } catch (e) {
      setError(errorText(e));
    }
  };
  usePoll(() => (follow && read ? fetch(false) : undefined), follow ? 2000 : 0, [follow, read, slot, tail, since]);
  const shownLines = () => {
    const needle = filter.toLowerCase();
    return only && needle ? buf.current.lines.filter((l) => l.toLowerCase().includes(needle)) : buf.current.lines;
  };
  return (
    <div data-testid="app-logs">
      <Section title="Logs">
        <form
          class="form inline"
          data-testid="logs-form"
          onSubmit={(e) => {
            e.preventDefault();
            fetch(true);
          }}
        >
          <div class="field">
            <label for="f-log-slot">Replica</label>
            <select id="f-log-slot" value={slot} onChange={(e) => setSlot((e.currentTarget as HTMLSelectElement).value)}>
              <option value="">every replica</option>
              {slots.map((s) => (
                <option key={s} value={String(s)}>
                  {`replica ${s}`}
                </option>
              ))}
            </select>
          </div>
          <Field label="Lines per replica" name="log_tail" type="number" value={tail} onInput={setTail} />
          <Field label="Since (10m, or a time)" name="log_since" value={since} onInput={setSince} />
          <button type="submit">Read logs</button>
        </form>
        <div class="form inline">
          <Field label="Highlight" name="log_filter" value={filter} onInput={setFilter} placeholder="text to find" />
          <label class="check">
            <input type="checkbox" checked={only} onChange={(e) => setOnly((e.currentTarget as HTMLInputElement).checked)} /> Only matching lines
          </label>
          <label class="check">
            <input
              type="checkbox"
              checked={follow}
              data-testid="log-follow"
              onChange={(e) => {
                const on = (e.currentTarget as HTMLInputElement).checked;
                setFollow(on);
                if (on && !read) fetch(true);
              }}
            />{" "}
            Follow
          </label>
          <button type="button" disabled={!read} data-testid="log-download" onClick={() => downloadText(`${name}.log`, shownLines())}>
            Download what is shown
          </button>
        </div>
        <ErrorBox error={error} />
        {note && <p class="note">{note}</p>}
        {buf.current.dropped > 0 && <p class="muted small">{`${buf.current.dropped} older lines dropped (4 MiB are kept).`}</p>}
        {read && (
          <LogView lines={buf.current.lines} bytes={buf.current.bytes} version={version} filter={filter} onlyMatches={only} follow={follow} label={`Logs of ${name}`} testid="log-view" />
        )}
        {!read && !error && <p class="muted">Read the replicas' logs, or follow them.</p>}
      </Section>
      {failed && (
        <Section title="Last failed replica">
          <div data-testid="failed-attempt">
            <p>{`${failed.instance}, ${when(failed.at_ms / 1000)}: ${failed.reason}`}</p>
            {failed.output_note && <p class="muted">{failed.output_note}</p>}
            <LogView lines={splitLines(failed.output)} version={failed.at_ms} label={`Output of ${failed.instance}`} height={240} />
          </div>
        </Section>
      )}
    </div>
  );
}
