// A log of any length in a fixed box: only the lines in view (and a few
// around them) are in the page, each a text node, so megabytes scroll as
// smoothly as ten lines. What is kept is capped at the log tools' own
// 4 MiB, the oldest lines going first.
import type { JSX } from "preact";
import { useLayoutEffect, useMemo, useRef, useState } from "preact/hooks";

export const LOG_CAP_BYTES = 4 * 1024 * 1024;
const LINE_PX = 20;
const OVERSCAN = 30;

// Lines kept for one log view; `version` changes with every change.
export class LogBuffer {
  lines: string[] = [];
  bytes = 0;
  dropped = 0;
  version = 0;

  replace(lines: string[]) {
    this.lines = [];
    this.bytes = 0;
    this.dropped = 0;
    this.append(lines);
  }

  append(lines: string[]) {
    for (const l of lines) {
      this.lines.push(l);
      this.bytes += l.length + 1;
    }
    if (this.bytes > LOG_CAP_BYTES) {
      let cut = 0;
      while (this.bytes > LOG_CAP_BYTES && cut < this.lines.length) this.bytes -= this.lines[cut++].length + 1;
      this.lines.splice(0, cut);
      this.dropped += cut;
    }
    this.version++;
  }
}

// A log text as lines: a final line feed makes no empty last line, and a
// carriage return before a line feed goes.
export function splitLines(text: string): string[] {
  if (!text) return [];
  const lines = text.split("\n");
  if (lines[lines.length - 1] === "") lines.pop();
  return lines.map((l) => (l.endsWith("\r") ? l.slice(0, -1) : l));
}

// Lines of `next` that come after what `prev` ends with: `next` is a later
// tail of the same log, so it overlaps prev's end.
export function newLines(prev: readonly string[], next: string[]): string[] {
  if (prev.length === 0) return next;
  const last = prev[prev.length - 1];
  for (let i = next.length - 1; i >= 0; i--) {
    if (next[i] !== last) continue;
    // The lines before it must match too, as far as both go (up to 20).
    let ok = true;
    for (let k = 1; k <= 20 && i - k >= 0 && prev.length - 1 - k >= 0; k++) {
      if (next[i - k] !== prev[prev.length - 1 - k]) {
        ok = false;
        break;
      }
    }
    if (ok) return next.slice(i + 1);
  }
  return next;
}

function Marked({ line, needle }: { line: string; needle: string }) {
  if (!needle) return <>{line || " "}</>;
  const lower = line.toLowerCase();
  const parts: (string | JSX.Element)[] = [];
  let at = 0;
  let k = 0;
  for (let i = lower.indexOf(needle); i >= 0; i = lower.indexOf(needle, i + needle.length)) {
    if (i > at) parts.push(line.slice(at, i));
    parts.push(<mark key={k++}>{line.slice(i, i + needle.length)}</mark>);
    at = i + needle.length;
  }
  if (at < line.length) parts.push(line.slice(at));
  return <>{parts.length ? parts : " "}</>;
}

export function LogView(props: {
  lines: readonly string[];
  version: number;
  // What the lines take, for the page's checks.
  bytes?: number;
  filter?: string;
  onlyMatches?: boolean;
  follow?: boolean;
  label: string;
  testid?: string;
  height?: number;
}) {
  const box = useRef<HTMLDivElement>(null);
  const [top, setTop] = useState(0);
  const frame = useRef<number | null>(null);
  const needle = (props.filter || "").toLowerCase();
  const shown = useMemo(() => {
    if (!needle || !props.onlyMatches) return null;
    const idx: number[] = [];
    props.lines.forEach((l, i) => {
      if (l.toLowerCase().includes(needle)) idx.push(i);
    });
    return idx;
  }, [props.lines, props.version, needle, props.onlyMatches]);
  const count = shown ? shown.length : props.lines.length;
  const height = props.height ?? 448;
  useLayoutEffect(() => {
    const el = box.current;
    if (el && props.follow) {
      el.scrollTop = el.scrollHeight;
      setTop(el.scrollTop);
    }
  }, [count, props.version, props.follow]);
  const first = Math.max(0, Math.floor(top / LINE_PX) - OVERSCAN);
  const last = Math.min(count, Math.ceil((top + height) / LINE_PX) + OVERSCAN);
  const rows = [];
  for (let i = first; i < last; i++) {
    const n = shown ? shown[i] : i;
    rows.push(
      <div class="logline" key={n} style={{ top: `${i * LINE_PX}px` }}>
        <Marked line={props.lines[n]} needle={needle} />
      </div>,
    );
  }
  return (
    <div
      ref={box}
      class="logview"
      style={{ height: `${height}px` }}
      tabIndex={0}
      role="region"
      aria-label={props.label}
      data-testid={props.testid}
      data-lines={count}
      data-bytes={props.bytes}
      onScroll={(e) => {
        const el = e.currentTarget as HTMLDivElement;
        if (frame.current !== null) return;
        frame.current = window.requestAnimationFrame(() => {
          frame.current = null;
          setTop(el.scrollTop);
        });
      }}
    >
      <div class="logview-inner" style={{ height: `${Math.max(count, 1) * LINE_PX}px` }}>
        {rows}
      </div>
    </div>
  );
}

// The lines shown, as a file the browser saves.
export function downloadText(name: string, lines: readonly string[]) {
  const blob = new Blob([lines.join("\n") + (lines.length ? "\n" : "")], { type: "text/plain;charset=utf-8" });
  const url = URL.createObjectURL(blob);
  const a = document.createElement("a");
  a.href = url;
  a.download = name;
  document.body.appendChild(a);
  a.click();
  a.remove();
  window.setTimeout(() => URL.revokeObjectURL(url), 10000);
}
