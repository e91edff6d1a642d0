// Figures drawn as SVG: a gauge for a share of a whole and a sparkline for a
// short history. Each carries its reading as text for screen readers.

export function Gauge(props: { label: string; value: number | null | undefined; max?: number; detail?: string; testid?: string }) {
  const max = props.max ?? 100;
  const v = props.value;
  const known = v !== null && v !== undefined && Number.isFinite(v) && max > 0;
  const share = known ? Math.max(0, Math.min(1, (v as number) / max)) : 0;
  const pct = Math.round(share * 100);
  // A three-quarter ring: from 135° round to 45°.
  const r = 30;
  const length = 2 * Math.PI * r * 0.75;
  const level = share >= 0.9 ? "down" : share >= 0.75 ? "warn" : "ok";
  const reading = known ? `${pct}%` : "—";
  return (
    <figure class="gauge" data-testid={props.testid}>
      <svg viewBox="0 0 80 80" role="img" aria-label={`${props.label}: ${reading}${props.detail ? `, ${props.detail}` : ""}`}>
        <circle class="gauge-track" cx="40" cy="40" r={r} stroke-dasharray={`${length} 999`} transform="rotate(135 40 40)" />
        <circle
          class={`gauge-fill gauge-${level}`}
          cx="40"
          cy="40"
          r={r}
          stroke-dasharray={`${length * share} 999`}
          transform="rotate(135 40 40)"
        />
        <text x="40" y="45" text-anchor="middle" class="gauge-text">
          {reading}
        </text>
      </svg>
      <figcaption>
        <span class="gauge-label">{props.label}</span>
        {props.detail && <span class="muted gauge-detail">{props.detail}</span>}
      </figcaption>
    </figure>
  );
}

export function Sparkline(props: { values: (number | null)[]; label: string; unit?: string; width?: number; height?: number; testid?: string }) {
  const w = props.width ?? 160;
  const h = props.height ?? 36;
  const vals = props.values.filter((x): x is number => x !== null && Number.isFinite(x));
  const unit = props.unit ?? "%";
  if (vals.length < 2) {
    return (
      <span class="sparkline-empty muted" data-testid={props.testid}>
        {props.label}: not enough samples yet
      </span>
    );
  }
  const lo = Math.min(0, ...vals);
  const hi = Math.max(...vals, lo + 1);
  const step = w / (props.values.length - 1);
  const points: string[] = [];
  props.values.forEach((x, i) => {
    if (x === null || !Number.isFinite(x)) return;
    points.push(`${(i * step).toFixed(1)},${(h - 2 - ((x - lo) / (hi - lo)) * (h - 4)).toFixed(1)}`);
  });
  const last = vals[vals.length - 1];
  const fmt = (x: number) => `${x.toFixed(x < 10 ? 1 : 0)}${unit}`;
  return (
    <svg
      class="sparkline"
      width={w}
      height={h}
      viewBox={`0 0 ${w} ${h}`}
      role="img"
      aria-label={`${props.label}: now ${fmt(last)}, lowest ${fmt(Math.min(...vals))}, highest ${fmt(Math.max(...vals))}`}
      data-testid={props.testid}
    >
      <polyline points={points.join(" ")} />
    </svg>
  );
}

// A line over time with its axis ends labelled; the figures also go out as
// text (lowest, highest, latest) for screen readers.
export function LineChart(props: {
  label: string;
  points: [number, number | null][];
  format: (v: number) => string;
  width?: number;
  height?: number;
  testid?: string;
}) {
  const w = props.width ?? 320;
  const h = props.height ?? 90;
  const pts = props.points.filter((p): p is [number, number] => p[1] !== null && Number.isFinite(p[1]));
  if (pts.length < 2) {
    return (
      <p class="muted" data-testid={props.testid}>
        {props.label}: not enough samples yet
      </p>
    );
  }
  const t0 = pts[0][0];
  const t1 = Math.max(pts[pts.length - 1][0], t0 + 1);
  const vs = pts.map((p) => p[1]);
  const lo = Math.min(0, ...vs);
  const hi = Math.max(...vs, lo + 1e-9);
  const x = (t: number) => ((t - t0) / (t1 - t0)) * (w - 2) + 1;
  const y = (v: number) => h - 14 - ((v - lo) / (hi - lo)) * (h - 20);
  const line = pts.map((p) => `${x(p[0]).toFixed(1)},${y(p[1]).toFixed(1)}`).join(" ");
  const summary = `${props.label}: latest ${props.format(vs[vs.length - 1])}, lowest ${props.format(Math.min(...vs))}, highest ${props.format(Math.max(...vs))}`;
  return (
    <figure class="line-chart" data-testid={props.testid}>
      <svg viewBox={`0 0 ${w} ${h}`} width="100%" role="img" aria-label={summary}>
        <line class="line-chart-axis" x1="0" x2={w} y1={h - 14} y2={h - 14} />
        <polyline class="line-chart-line" points={line} />
        <text x="1" y={h - 2} class="line-chart-text">
          {new Date(t0 * 1000).toLocaleTimeString()}
        </text>
        <text x={w - 1} y={h - 2} text-anchor="end" class="line-chart-text">
          {new Date(t1 * 1000).toLocaleTimeString()}
        </text>
        <text x="1" y="10" class="line-chart-text">
          {props.format(hi)}
        </text>
      </svg>
      <figcaption>{summary}</figcaption>
    </figure>
  );
}
