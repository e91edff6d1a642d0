// What the app tabs (jobs, backups, previews) and the backups and volumes
// pages share: a run's log read from its offset until it is finished, in
// the windowed log view (text nodes only), a schedule in words, a run's
// duration, time and outcome, and a one-call guard for controls that must
// not fire twice.
import { useEffect, useRef, useState } from "preact/hooks";
import { LogBuffer, LogView, splitLines } from "../log_view";
import type { Obj } from "../api";
import { ErrorBox, StateGlyph, errorText, when } from "../ui";

export type LogSlice = { text: string; offset: number; finished: boolean };

// Reads `fetch(offset)` until it says finished, appending each slice; a
// slice that ends inside a line keeps that part for the next.
export function RunLog(props: { fetch: (offset: number) => Promise<LogSlice>; label: string; testid?: string; onFinished?: () => void }) {
  const buf = useRef(new LogBuffer());
  const [version, setVersion] = useState(0);
  const [finished, setFinished] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const fetcher = useRef(props.fetch);
  fetcher.current = props.fetch;
  const done = useRef(props.onFinished);
  done.current = props.onFinished;
  useEffect(() => {
    let gone = false;
    let offset = 0;
    let partial = "";
    let timer: number | null = null;
    buf.current.replace([]);
    const step = async () => {
      timer = null;
      try {
        const s = await fetcher.current(offset);
        if (gone) return;
        setError(null);
        offset = typeof s.offset === "number" ? s.offset : offset;
        const text = partial + (s.text ?? "");
        const cut = s.finished ? text.length : text.lastIndexOf("\n") + 1;
        partial = text.slice(cut);
        const lines = splitLines(text.slice(0, cut));
        if (lines.length) {
          buf.current.append(lines);
          setVersion(buf.current.version);
        }
        if (s.finished) {
          setFinished(true);
          done.current?.();
          return;
        }
      } catch (e) {
        if (gone) return;
        setError(errorText(e));
      }
      if (!gone) timer = window.setTimeout(step, 1000);
    };
    step();
    return () => {
      gone = true;
      if (timer !== null) window.clearTimeout(timer);
    };
  }, []);
  const b = buf.current;
  return (
    <div class="run-log" data-testid={props.testid} data-finished={finished ? "true" : "false"}>
      <ErrorBox error={error} />
      {b.lines.length === 0 && finished ? (
        <p class="empty">(no output)</p>
      ) : (
        <LogView lines={b.lines} version={version} bytes={b.bytes} follow={!finished} label={props.label} height={Math.min(448, Math.max(3, b.lines.length) * 20 + 4)} />
      )}
      {!finished && (
        <p class="muted small" role="status">
          Still running…
        </p>
      )}
    </div>
  );
}

// A call that runs once however often it is asked for while it runs: a
// second ask (a double click, a held Enter) gets the first one's outcome.
export function useOnce<A extends unknown[]>(f: (...a: A) => Promise<void>): (...a: A) => Promise<void> {
  const pending = useRef<Promise<void> | null>(null);
  const fn = useRef(f);
  fn.current = f;
  return (...a: A) => {
    if (pending.current) return pending.current;
    const p = fn.current(...a).finally(() => {
      pending.current = null;
    });
    pending.current = p;
    return p;
  };
}

const DAYS = ["Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"];
const MONTHS = ["January", "February", "March", "April", "May", "June", "July", "August", "September", "October", "November", "December"];

const two = (n: number) => String(n).padStart(2, "0");
const num = (s: string) => (/^\d+$/.test(s) ? Number(s) : null);

// A cron schedule as words, for the common shapes; anything else is named
// as a custom schedule (the cron text stands beside it).
export function cronWords(schedule: string, timezone?: string | null): string {
  const tz = timezone && timezone !== "UTC" ? ` (${timezone})` : " UTC";
  const s = (schedule || "").trim();
  const named: Record<string, string> = {
    "@hourly": "every hour, on the hour",
    "@daily": `every day at 00:00${tz}`,
    "@midnight": `every day at 00:00${tz}`,
    "@weekly": `every Sunday at 00:00${tz}`,
    "@monthly": `on the 1st of every month at 00:00${tz}`,
    "@yearly": `every 1 January at 00:00${tz}`,
    "@annually": `every 1 January at 00:00${tz}`,
  };
  if (named[s]) return named[s];
  const f = s.split(/\s+/);
  if (f.length !== 5) return "a custom schedule";
  const [mi, h, dom, mon, dow] = f;
  const m = num(mi);
  const hr = num(h);
  const every = /^\*\/(\d+)$/;
  if (every.test(mi) && h === "*" && dom === "*" && mon === "*" && dow === "*") {
    const n = Number(mi.match(every)![1]);
    return n === 1 ? "every minute" : `every ${n} minutes`;
  }
  if (mi === "*" && h === "*" && dom === "*" && mon === "*" && dow === "*") return "every minute";
  if (m !== null && h === "*" && dom === "*" && mon === "*" && dow === "*") return `every hour at minute ${m}`;
  if (m !== null && every.test(h) && dom === "*" && mon === "*" && dow === "*")
    return `every ${h.match(every)![1]} hours at minute ${m}`;
  if (m === null || hr === null) return "a custom schedule";
  const at = `at ${two(hr)}:${two(m)}${tz}`;
  if (dom === "*" && mon === "*" && dow === "*") return `every day ${at}`;
  if (dom === "*" && mon === "*" && num(dow) !== null && Number(dow) <= 7) return `every ${DAYS[Number(dow) % 7]} ${at}`;
  if (dom === "*" && mon === "*" && dow === "1-5") return `every weekday ${at}`;
  if (num(dom) !== null && mon === "*" && dow === "*") return `on day ${dom} of every month ${at}`;
  if (num(dom) !== null && num(mon) !== null && Number(mon) >= 1 && Number(mon) <= 12 && dow === "*")
    return `every ${dom} ${MONTHS[Number(mon) - 1]} ${at}`;
  return "a custom schedule";
}

// A run's duration from its milliseconds.
export function runDuration(ms: number | null | undefined): string {
  if (ms === null || ms === undefined || !Number.isFinite(ms)) return "—";
  if (ms < 1000) return `${Math.round(ms)} ms`;
  const s = ms / 1000;
  if (s < 60) return `${s.toFixed(1)} s`;
  const m = Math.floor(s / 60);
  return `${m}m ${Math.round(s % 60)}s`;
}

// A time the tools give as seconds, milliseconds or RFC 3339 text.
export function at(v: unknown): string {
  if (typeof v === "string" && v) {
    const ms = Date.parse(v);
    return Number.isFinite(ms) ? when(ms / 1000) : v;
  }
  return typeof v === "number" ? when(v) : "—";
}

// A run's outcome word: its status, with the error when it failed.
export function outcomeText(r: { status?: unknown; error?: unknown }): string {
  return r.error ? `${r.status}: ${r.error}` : String(r.status ?? "unknown");
}

// A list's "last run" cell: its outcome and when it ended (or started,
// while it runs), with the exit code a job gives.
export function LastRun({ run }: { run: Obj | null | undefined }) {
  if (!run) return <span class="muted">never</span>;
  const t = run.finished_at ?? run.started_at ?? run.created_at;
  return (
    <span data-testid="last-run">
      <StateGlyph state={String(run.status)} /> <span class="muted">{at(t)}</span>
      {run.exit_code !== undefined && run.exit_code !== null ? ` (exit ${run.exit_code})` : ""}
    </span>
  );
}
