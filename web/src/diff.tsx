// Line diffs: unified diff text as the daemon writes it, and a diff of two
// texts made here (Myers' shortest edit script), both shown line by line as
// text, additions and removals marked by colour and by their sign.
import { splitLines } from "./log_view";

export type DiffLine = { op: " " | "+" | "-" | "@"; text: string };

export function parseUnified(text: string): DiffLine[] {
  const out: DiffLine[] = [];
  for (const l of splitLines(text)) {
    if (l.startsWith("+++") || l.startsWith("---")) continue;
    if (l.startsWith("@@")) out.push({ op: "@", text: l });
    else if (l.startsWith("+")) out.push({ op: "+", text: l.slice(1) });
    else if (l.startsWith("-")) out.push({ op: "-", text: l.slice(1) });
    else out.push({ op: " ", text: l.startsWith(" ") ? l.slice(1) : l });
  }
  return out;
}

// The shortest edit script from a to b, as lines with their op; unchanged
// runs longer than 2 × `context` are cut to `context` lines around changes.
export function diffLines(a0: string[], b0: string[], context = 3): DiffLine[] {
  // The common head and tail are not searched (they keep the snapshots small).
  let head = 0;
  while (head < a0.length && head < b0.length && a0[head] === b0[head]) head++;
  let tail = 0;
  while (tail < a0.length - head && tail < b0.length - head && a0[a0.length - 1 - tail] === b0[b0.length - 1 - tail]) tail++;
  const a = a0.slice(head, a0.length - tail);
  const b = b0.slice(head, b0.length - tail);
  const n = a.length;
  const m = b.length;
  const max = n + m;
  const v = new Int32Array(2 * max + 2);
  const trace: Int32Array[] = [];
  let found = n === 0 && m === 0;
  for (let d = 0; d <= max && !found; d++) {
    trace.push(v.slice());
    for (let k = -d; k <= d; k += 2) {
      let x = k === -d || (k !== d && v[max + k - 1] < v[max + k + 1]) ? v[max + k + 1] : v[max + k - 1] + 1;
      let y = x - k;
      while (x < n && y < m && a[x] === b[y]) {
        x++;
        y++;
      }
      v[max + k] = x;
      if (x >= n && y >= m) {
        found = true;
        break;
      }
    }
  }
  // Walk back through the snapshots.
  let ops: DiffLine[] = [];
  let x = n;
  let y = m;
  for (let d = trace.length - 1; d >= 0 && (x > 0 || y > 0); d--) {
    const vd = trace[d];
    const k = x - y;
    const prevK = k === -d || (k !== d && vd[max + k - 1] < vd[max + k + 1]) ? k + 1 : k - 1;
    const px = vd[max + prevK];
    const py = px - prevK;
    while (x > px && y > py) ops.push({ op: " ", text: a[--x] }), y--;
    if (d > 0) {
      if (x === px) ops.push({ op: "+", text: b[--y] });
      else ops.push({ op: "-", text: a[--x] });
    }
  }
  ops.reverse();
  const same = (t: string): DiffLine => ({ op: " ", text: t });
  ops = a0.slice(0, head).map(same).concat(ops, a0.slice(a0.length - tail).map(same));
  // Context cut.
  const keep = new Uint8Array(ops.length);
  ops.forEach((o, i) => {
    if (o.op === " ") return;
    for (let j = Math.max(0, i - context); j <= Math.min(ops.length - 1, i + context); j++) keep[j] = 1;
  });
  const out: DiffLine[] = [];
  let skipped = 0;
  ops.forEach((o, i) => {
    if (keep[i]) {
      if (skipped) out.push({ op: "@", text: `… ${skipped} unchanged line${skipped === 1 ? "" : "s"}` });
      skipped = 0;
      out.push(o);
    } else skipped++;
  });
  if (skipped && out.length) out.push({ op: "@", text: `… ${skipped} unchanged line${skipped === 1 ? "" : "s"}` });
  return out;
}

export function DiffView({ lines, label, testid }: { lines: DiffLine[]; label: string; testid?: string }) {
  if (lines.length === 0) return <p class="muted">No changes to the text.</p>;
  return (
    <div class="diff" role="region" aria-label={label} tabIndex={0} data-testid={testid}>
      {lines.map((l, i) => (
        <div key={i} class={`diff-line diff-${l.op === "+" ? "add" : l.op === "-" ? "del" : l.op === "@" ? "hunk" : "same"}`}>
          <span class="diff-sign" aria-hidden="true">
            {l.op === "@" ? " " : l.op}
          </span>
          {l.op === "+" && <span class="sr-only">added: </span>}
          {l.op === "-" && <span class="sr-only">removed: </span>}
          <span>{l.text || " "}</span>
        </div>
      ))}
    </div>
  );
}
