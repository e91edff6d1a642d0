// A monitor's checks drawn by the page: response times as a line with the
// failed checks marked, and a bar of the last checks. Both carry their
// figures as text for screen readers. Long histories are reduced to one
// column per pixel before drawing, so 30 days of checks every 30 s cost as
// much as the chart is wide.

export type Point = { at: number; ms: number | null; failed: boolean; checks?: number };

export type Column = { at: number; lo: number | null; hi: number | null; failed: number; n: number };

// One column per pixel: the lowest and highest response time in it and how
// many of its checks failed. Points are in time order.
export function downsample(points: Point[], from: number, to: number, width: number): Column[] {
  const cols: Column[] = [];
  const span = Math.max(1, to - from);
  const w = Math.max(1, Math.floor(width));
  let cur: Column | null = null;
  let curX = -1;
  for (const p of points) {
    const x = Math.min(w - 1, Math.max(0, Math.floor(((p.at - from) / span) * w)));
    if (x !== curX || cur === null) {
      cur = { at: from + (x / w) * span, lo: null, hi: null, failed: 0, n: 0 };
      cols.push(cur);
      curX = x;
    }
    cur.n += p.checks ?? 1;
    if (p.failed) cur.failed += 1;
    if (p.ms !== null && Number.isFinite(p.ms)) {
      cur.lo = cur.lo === null ? p.ms : Math.min(cur.lo, p.ms);
      cur.hi = cur.hi === null ? p.ms : Math.max(cur.hi, p.ms);
    }
  }
  return cols;
}

// A response time: the stores keep whole milliseconds, so 0 is under one;
// a median or mean below ten keeps its tenth.
export function msText(v: number | null | undefined): string {
  if (v === null || v === undefined || !Number.isFinite(v)) return "—";
  if (v <= 0) return "< 1 ms";
  if (v < 10 && !Number.isInteger(v)) return `${v.toFixed(1)} ms`;
  return `${Math.round(v)} ms`;
}
const fmtMs = msText;

export function ResponseChart(props: {
  points: Point[];
  from: number;
  to: number;
  label: string;
  width?: number;
  height?: number;
  testid?: string;
}) {
  const w = props.width ?? 720;
  const h = props.height ?? 160;
  const pad = { l: 44, r: 8, t: 8, b: 18 };
  const iw = w - pad.l - pad.r;
  const ih = h - pad.t - pad.b;
  const cols = downsample(props.points, props.from, props.to, iw);
  const known = cols.filter((c) => c.hi !== null);
  const failedCols = cols.filter((c) => c.failed > 0);
  const failedChecks = failedCols.reduce((a, c) => a + c.failed, 0);
  const total = cols.reduce((a, c) => a + c.n, 0);
  let max = 0;
  let sum = 0;
  let count = 0;
  let lowest = Infinity;
  for (const c of known) {
    max = Math.max(max, c.hi as number);
    lowest = Math.min(lowest, c.lo as number);
    sum += ((c.lo as number) + (c.hi as number)) / 2;
    count++;
  }
  // Every time alike (a fast target's "< 1 ms" all along): a flat line
  // across the middle, labelled with its value, not a line on the axis.
  const flat = count > 0 && lowest === max;
  const top = flat ? Math.max(max, 0.5) * 2 : max > 0 ? max * 1.1 : 1;
  const xOf = (at: number) => pad.l + ((at - props.from) / Math.max(1, props.to - props.from)) * iw;
  const yOf = (v: number) => (flat ? pad.t + ih / 2 : pad.t + ih - (v / top) * ih);
  const mark = flat ? max : top / 1.1;
  // The line runs through each column's range; a gap in the answers (a
  // failed check has no time) breaks it.
  // A column alone between gaps has no line to be on: it is drawn as a dot.
  const segs: string[] = [];
  const dots: Column[] = [];
  let seg = "";
  let run: Column[] = [];
  const end = () => {
    if (run.length === 1) dots.push(run[0]);
    else if (seg) segs.push(seg);
    seg = "";
    run = [];
  };
  for (const c of cols) {
    const x = xOf(c.at);
    if (c.hi === null) {
      end();
      continue;
    }
    const a = `${x.toFixed(1)},${yOf(c.lo as number).toFixed(1)}`;
    const b = `${x.toFixed(1)},${yOf(c.hi as number).toFixed(1)}`;
    seg += seg ? ` L${a} L${b}` : `M${a} L${b}`;
    run.push(c);
  }
  end();
  const summary =
    total === 0
      ? `${props.label}: no checks in this range`
      : `${props.label}: ${total} checks, ${failedChecks} failed` +
        (count ? `, response time lowest ${fmtMs(lowest)}, average ${fmtMs(sum / count)}, highest ${fmtMs(max)}` : "");
  return (
    <figure class="monitor-chart" data-testid={props.testid}>
      <svg
        viewBox={`0 0 ${w} ${h}`}
        preserveAspectRatio="none"
        role="img"
        aria-label={summary}
        data-failed={failedChecks}
        data-points={cols.length}
      >
        <line class="chart-axis" x1={pad.l} y1={pad.t + ih} x2={w - pad.r} y2={pad.t + ih} />
        <line class="chart-grid" x1={pad.l} y1={yOf(mark)} x2={w - pad.r} y2={yOf(mark)} />
        <text class="chart-text" x={pad.l - 4} y={yOf(mark) + 4} text-anchor="end" data-testid="chart-top">
          {flat || max > 0 ? fmtMs(mark) : ""}
        </text>
        <text class="chart-text" x={pad.l - 4} y={pad.t + ih + 4} text-anchor="end">
          0
        </text>
        {failedCols.map((c) => (
          <rect
            key={c.at}
            class="chart-failed"
            data-testid="failed-mark"
            x={xOf(c.at) - 1.5}
            y={pad.t}
            width={3}
            height={ih}
          />
        ))}
        {segs.map((d, i) => (
          <path key={i} class="chart-line" d={d} data-testid="chart-line" />
        ))}
        {dots.map((c) => (
          <circle key={c.at} class="chart-dot" cx={xOf(c.at)} cy={yOf(c.hi as number)} r={2.5} />
        ))}
      </svg>
      <figcaption class="muted">{summary}</figcaption>
    </figure>
  );
}

export type BarCheck = { at: number; ok: boolean; pending?: boolean; latency_ms?: number; error?: string };

// The last checks, oldest first, one cell each.
export function StatusBar(props: { checks: BarCheck[]; slots?: number; label: string; testid?: string }) {
  const n = props.slots ?? 90;
  const shown = props.checks.slice(-n);
  const failed = shown.filter((c) => !c.ok).length;
  const reading =
    shown.length === 0 ? `${props.label}: no checks yet` : `${props.label}: last ${shown.length} checks, ${failed} failed`;
  return (
    <Cells
      n={n}
      cellW={4}
      gap={1}
      reading={reading}
      testid={props.testid}
      failed={failed}
      cells={shown.map((c) => ({ key: c.at, cls: c.ok ? "bar-ok" : c.pending ? "bar-pending" : "bar-down" }))}
    />
  );
}

// monitor_list's hourly bars: [hour start (ms), uptime % or null, pending checks].
export type HourBar = [number, number | null, number];

const uptimeText = (v: number) => `${Math.floor(v * 10) / 10}%`;

// The last hours' uptime, oldest first, one cell an hour: drawn from the
// list's own answer, so the list costs one call however many monitors it
// has. An hour with failed checks is marked; its lowest uptime is read out.
export function UptimeBars(props: { bars: HourBar[]; slots?: number; label: string; testid?: string }) {
  const n = props.slots ?? 24;
  const shown = props.bars.slice(-n);
  let checked = 0;
  let failing = 0;
  let lowest = 100;
  for (const [, u] of shown) {
    if (u === null) continue;
    checked++;
    if (u < 100) failing++;
    lowest = Math.min(lowest, u);
  }
  const reading =
    checked === 0
      ? `${props.label}: no checks in the last ${n} hours`
      : `${props.label}: ${checked} hours checked, ${failing} with failed checks` + (failing ? `, lowest ${uptimeText(lowest)}` : "");
  const cls = ([, u, pending]: HourBar) =>
    u === null ? (pending > 0 ? "bar-pending" : "bar-none") : u >= 100 ? "bar-ok" : u <= 0 ? "bar-down" : "bar-partial";
  return (
    <Cells
      n={n}
      cellW={14}
      gap={2}
      reading={reading}
      testid={props.testid}
      failed={failing}
      cells={shown.map((b) => ({ key: b[0], cls: cls(b) }))}
    />
  );
}

// A row of `n` cells, the newest last; the slots before the first given
// cell are drawn empty.
function Cells(props: {
  n: number;
  cellW: number;
  gap: number;
  reading: string;
  testid?: string;
  failed: number;
  cells: { key: number | string; cls: string }[];
}) {
  const { n, cellW, gap } = props;
  const w = n * (cellW + gap);
  const offset = n - props.cells.length;
  return (
    <svg
      class="status-bar"
      viewBox={`0 0 ${w} 16`}
      preserveAspectRatio="none"
      role="img"
      aria-label={props.reading}
      data-testid={props.testid}
      data-failed={props.failed}
    >
      {Array.from({ length: offset }, (_, i) => (
        <rect key={`e${i}`} class="bar-none" x={i * (cellW + gap)} y={0} width={cellW} height={16} />
      ))}
      {props.cells.map((c, i) => (
        <rect key={c.key} class={c.cls} x={(offset + i) * (cellW + gap)} y={0} width={cellW} height={16} />
      ))}
    </svg>
  );
}
