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
