// What the backups and volumes pages share: a run's log read from its
// offset until it is finished (windowed, text nodes only), a run's
// duration and time, and a one-call guard for controls that must not fire
// twice.
import { useEffect, useRef, useState } from "preact/hooks";
import { LogBuffer, LogView, splitLines } from "../log-view";
import { ErrorBox, errorText, when } from "../ui";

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

export function runDuration(ms: number | null | undefined): string {
  if (ms === null || ms === undefined || !Number.isFinite(ms)) return "—";
  if (ms < 1000) return `${Math.round(ms)} ms`;
  const s = ms / 1000;
  if (s < 60) return `${s.toFixed(1)} s`;
  return `${Math.floor(s / 60)}m ${Math.round(s % 60)}s`;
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
