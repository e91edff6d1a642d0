// The logs form an app and a stack service share: how many lines and since
// when, read once or followed, highlighted or only the matching lines, saved
// as a file; and the kept output of a replica that failed to come up. The
// page brings its pickers (which replicas) and its tool call.
import type { ComponentChildren } from "preact";
import { useRef, useState } from "preact/hooks";
import { usePoll } from "../live";
import { LogBuffer, LogView, downloadText, newLines, splitLines } from "../log_view";
import { ErrorBox, Field, Section, errorText, when } from "../ui";

// A line of one of several instances, named once: a journal line already
// names its instance after its time ("2026-01-01T00:00:00+0000 web-1
// systemd[1]: ...") and keeps its own form; any other line is prefixed.
export function namedLine(inst: string, line: string): string {
  const head = line.slice(0, 64 + inst.length);
  if (head.startsWith(`${inst} `) || head.includes(` ${inst} `)) return line;
  return `${inst} | ${line}`;
}

export type Failed = { at_ms: number; instance: string; output: string; output_note?: string; reason: string };

export function LogsPanel(props: {
  testid: string;
  // The page's pickers, shown before the line count.
  children: ComponentChildren;
  // Reads the logs with the page's own picks; its answer carries `logs` (by
  // instance) and maybe a `note`.
  read: (tail: number, since: string | undefined) => Promise<any>;
  // What else the page takes from each answer.
  onAnswer: (r: any) => void;
  // False while there is nothing to read yet (a stack with no service).
  ready?: boolean;
  // The page's picks: following starts over when they change.
  picks: unknown[];
  sortInstances?: boolean;
  file: string;
  label: string;
  hint: string;
  // What follows the logs: the failed replica's section.
  after?: ComponentChildren;
}) {
  const [tail, setTail] = useState("200");
  const [since, setSince] = useState("");
  const [filter, setFilter] = useState("");
  const [only, setOnly] = useState(false);
  const [follow, setFollow] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [note, setNote] = useState<string | null>(null);
  const [version, setVersion] = useState(0);
  const [read, setRead] = useState(false);
  const buf = useRef(new LogBuffer());
  const tails = useRef(new Map<string, string[]>());

  const fetch = async (fresh: boolean) => {
    if (props.ready === false) return;
    const n = parseInt(tail, 10);
    try {
      const r = await props.read(Number.isFinite(n) ? Math.min(5000, Math.max(1, n)) : 200, since.trim() || undefined);
      const logs: Record<string, string> = r?.logs ?? {};
      const names = props.sortInstances ? Object.keys(logs).sort() : Object.keys(logs);
      const many = names.length > 1;
      if (fresh) {
        buf.current.replace([]);
        tails.current.clear();
      }
      // Each instance's lines since the last read, named when there are several.
      for (const inst of names) {
        const lines = splitLines(String(logs[inst] ?? ""));
        const got = fresh ? lines : newLines(tails.current.get(inst) ?? [], lines);
        tails.current.set(inst, lines);
        buf.current.append(many ? got.map((l) => namedLine(inst, l)) : got);
      }
      props.onAnswer(r);
      setNote(typeof r?.note === "string" ? r.note : null);
      setError(null);
      setRead(true);
      setVersion(buf.current.version);
    } catch (e) {
      setError(errorText(e));
    }
  };
  usePoll(() => (follow && read ? fetch(false) : undefined), follow ? 2000 : 0, [follow, read, ...props.picks, tail, since]);
  const shownLines = () => {
    const needle = filter.toLowerCase();
    return only && needle ? buf.current.lines.filter((l) => l.toLowerCase().includes(needle)) : buf.current.lines;
  };
  return (
    <div data-testid={props.testid}>
      <Section title="Logs">
        <form
          class="form inline"
          data-testid="logs-form"
          onSubmit={(e) => {
            e.preventDefault();
            fetch(true);
          }}
        >
          {props.children}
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
          <button type="button" disabled={!read} data-testid="log-download" onClick={() => downloadText(props.file, shownLines())}>
            Download what is shown
          </button>
        </div>
        <ErrorBox error={error} />
        {note && <p class="note">{note}</p>}
        {buf.current.dropped > 0 && <p class="muted small">{`${buf.current.dropped} older lines dropped (4 MiB are kept).`}</p>}
        {read && (
          <LogView lines={buf.current.lines} bytes={buf.current.bytes} version={version} filter={filter} onlyMatches={only} follow={follow} label={props.label} testid="log-view" />
        )}
        {!read && !error && <p class="muted">{props.hint}</p>}
      </Section>
      {props.after}
    </div>
  );
}

// The kept output of a replica that failed to come up.
export function FailedAttempt({ failed }: { failed: Failed }) {
  return (
    <div data-testid="failed-attempt">
      <p>{`${failed.instance}, ${when(failed.at_ms / 1000)}: ${failed.reason}`}</p>
      {failed.output_note && <p class="muted">{failed.output_note}</p>}
      <LogView lines={splitLines(failed.output)} version={failed.at_ms} label={`Output of ${failed.instance}`} height={240} />
    </div>
  );
}

// Which replica's logs to read, or every one; `word` is what the page calls
// a replica's number.
export function ReplicaPicker({ value, onChange, slots, word }: { value: string; onChange: (v: string) => void; slots: number[]; word: string }) {
  return (
    <div class="field">
      <label for="f-log-slot">Replica</label>
      <select id="f-log-slot" value={value} onChange={(e) => onChange((e.currentTarget as HTMLSelectElement).value)}>
        <option value="">every replica</option>
        {slots.map((s) => (
          <option key={s} value={String(s)}>
            {`${word} ${s}`}
          </option>
        ))}
      </select>
    </div>
  );
}
