// Small building blocks shared by the pages. Everything the daemon sends is
// rendered as text nodes: nothing here takes HTML.
import { Component, h, type ComponentChildren, type ComponentType, type FunctionComponent, type JSX } from "preact";
import { useState } from "preact/hooks";

export function errorText(e: unknown): string {
  if (e instanceof Error) return e.message;
  return String(e);
}

export function ErrorBox({ error }: { error: string | null }) {
  if (!error) return null;
  return (
    <p class="error" role="alert" data-testid="error">
      {error}
    </p>
  );
}

export function Field(props: {
  label: string;
  name: string;
  value: string;
  onInput: (v: string) => void;
  type?: string;
  autocomplete?: string;
  required?: boolean;
  placeholder?: string;
  hint?: string;
}) {
  const id = `f-${props.name}`;
  return (
    <div class="field">
      <label for={id}>{props.label}</label>
      <input
        id={id}
        name={props.name}
        type={props.type || "text"}
        value={props.value}
        autocomplete={props.autocomplete}
        required={props.required}
        placeholder={props.placeholder}
        aria-describedby={props.hint ? `${id}-hint` : undefined}
        onInput={(e) => props.onInput((e.currentTarget as HTMLInputElement).value)}
      />
      {props.hint && (
        <small id={`${id}-hint`} class="hint">
          {props.hint}
        </small>
      )}
    </div>
  );
}

// Typed by its options: what it hands back is one of them.
export function Select<V extends string>(props: {
  label: string;
  name: string;
  value: V;
  options: readonly V[];
  onChange: (v: V) => void;
}) {
  const id = `f-${props.name}`;
  return (
    <div class="field">
      <label for={id}>{props.label}</label>
      <select id={id} name={props.name} value={props.value} onChange={(e) => props.onChange((e.currentTarget as HTMLSelectElement).value as V)}>
        {props.options.map((o) => (
          <option value={o} key={o}>
            {o}
          </option>
        ))}
      </select>
    </div>
  );
}

// A form whose submit runs an async action: the button is busy while it
// runs and a failure shows the daemon's message, keeping what was typed.
export function ActionForm(props: {
  label: string;
  run: () => Promise<void>;
  children?: ComponentChildren;
  class?: string;
  testid?: string;
}) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const submit = async (e: JSX.TargetedEvent<HTMLFormElement, Event>) => {
    e.preventDefault();
    setBusy(true);
    setError(null);
    try {
      await props.run();
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  };
  return (
    <form class={props.class || "form"} onSubmit={submit} data-testid={props.testid}>
      {props.children}
      <ErrorBox error={error} />
      <button type="submit" disabled={busy} aria-busy={busy}>
        {busy ? "Working…" : props.label}
      </button>
    </form>
  );
}

// A button running an async action, optionally asking first. Its failure
// goes to `onError`, or shows beside the button when there is none.
export function ActionButton(props: {
  label: string;
  run: () => Promise<void>;
  confirm?: string;
  danger?: boolean;
  primary?: boolean;
  testid?: string;
  busyLabel?: string;
  ariaLabel?: string;
  onError?: (msg: string | null) => void;
}) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const report = props.onError ?? setError;
  const click = async () => {
    if (props.confirm && !window.confirm(props.confirm)) return;
    setBusy(true);
    report(null);
    try {
      await props.run();
    } catch (err) {
      report(errorText(err));
    } finally {
      setBusy(false);
    }
  };
  const button = (
    <button
      type="button"
      class={props.danger ? "danger" : props.primary ? "primary" : undefined}
      disabled={busy}
      aria-busy={busy}
      aria-label={props.ariaLabel}
      onClick={click}
      data-testid={props.testid}
    >
      {busy ? props.busyLabel ?? "…" : props.label}
    </button>
  );
  if (props.onError) return button;
  return (
    <span class="action">
      {button}
      <ErrorBox error={error} />
    </span>
  );
}

export function Section(props: { title: string; children?: ComponentChildren; actions?: ComponentChildren }) {
  const id = `s-${props.title.toLowerCase().replace(/[^a-z0-9]+/g, "-")}`;
  return (
    <section class="card" aria-labelledby={id}>
      <div class="card-head">
        <h2 id={id}>{props.title}</h2>
        {props.actions}
      </div>
      {props.children}
    </section>
  );
}

// A secret shown once: never stored, gone when the page is left.
// With `onDone`, a button drops it at once (the page forgets it).
export function ShownOnce({ label, value, onDone }: { label: string; value: string; onDone?: () => void }) {
  return (
    <div class="shown-once" role="status">
      <p>
        {label} It is shown only this once{onDone ? ": Done or leaving this page forgets it." : "."}
      </p>
      <code data-testid="shown-once">{value}</code>
      <button type="button" onClick={() => navigator.clipboard?.writeText(value)}>
        Copy
      </button>
      {onDone && (
        <button type="button" class="ghost" onClick={onDone} data-testid="shown-once-done">
          Done
        </button>
      )}
    </div>
  );
}

export function when(secs: number | null | undefined): string {
  if (secs === null || secs === undefined || !Number.isFinite(secs)) return "—";
  const ms = secs > 1e12 ? secs : secs * 1000;
  return new Date(ms).toLocaleString();
}

export function duration(secs: number | null | undefined): string {
  if (secs === null || secs === undefined || !Number.isFinite(secs)) return "—";
  let s = Math.max(0, Math.floor(secs));
  const parts: string[] = [];
  for (const [unit, size] of [
    ["d", 86400],
    ["h", 3600],
    ["m", 60],
    ["s", 1],
  ] as const) {
    if (s >= size || (unit === "s" && parts.length === 0)) {
      parts.push(`${Math.floor(s / size)}${unit}`);
      s %= size;
    }
    if (parts.length === 2) break;
  }
  return parts.join(" ");
}

export function bytes(n: number | null | undefined): string {
  if (n === null || n === undefined || !Number.isFinite(n)) return "—";
  const units = ["B", "KiB", "MiB", "GiB", "TiB"];
  let v = n;
  let i = 0;
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024;
    i++;
  }
  return `${v.toFixed(i === 0 ? 0 : 1)} ${units[i]}`;
}

export function Empty({ children }: { children: ComponentChildren }) {
  return <p class="empty">{children}</p>;
}

// How long ago a time was: "12s ago", "3h 5m ago".
export function ago(secs: number | null | undefined, now = Date.now() / 1000): string {
  if (secs === null || secs === undefined || !Number.isFinite(secs) || secs <= 0) return "—";
  const s = secs > 1e12 ? secs / 1000 : secs;
  return `${duration(Math.max(0, now - s))} ago`;
}

export function pct(v: number | null | undefined): string {
  return v === null || v === undefined || !Number.isFinite(v) ? "—" : `${v.toFixed(1)}%`;
}

// A state as a glyph and its word; the glyph is decoration only.
const GLYPHS: Record<string, string> = {
  converged: "●",
  running: "●",
  done: "●",
  succeeded: "●",
  healthy: "●",
  updating: "◐",
  deploying: "◐",
  starting: "◐",
  waiting: "○",
  queued: "○",
  paused: "‖",
  failing: "✕",
  failed: "✕",
  unhealthy: "✕",
  error: "✕",
  stopped: "■",
  superseded: "↷",
  up: "●",
  sent: "●",
  retrying: "◐",
  down: "✕",
  "never up": "✕",
  dropped: "✕",
};

export function StateGlyph({ state, testid }: { state: string; testid?: string }) {
  const s = (state || "unknown").toLowerCase();
  return (
    <span class={`state state-${s.replace(/[^a-z0-9]+/g, "-")}`} data-testid={testid} data-state={s}>
      <span aria-hidden="true" class="glyph">
        {GLYPHS[s] ?? "·"}
      </span>{" "}
      {state || "unknown"}
    </span>
  );
}

// Sections of one page as links (each its own address), the current one
// marked for assistive technology.
export function SubNav(props: { label: string; items: { href: string; text: string; current: boolean; testid?: string }[] }) {
  return (
    <nav class="subnav" aria-label={props.label}>
      <ul>
        {props.items.map((i) => (
          <li key={i.href}>
            <a href={i.href} aria-current={i.current ? "page" : undefined} data-testid={i.testid}>
              {i.text}
            </a>
          </li>
        ))}
      </ul>
    </nav>
  );
}

export type Column<T> = {
  label: string;
  cell: (row: T) => ComponentChildren;
  // Hidden on narrow screens.
  wide?: boolean;
  num?: boolean;
  // The row's header cell (named for screen readers' row reading).
  head?: boolean;
};

// A table of rows; cells are whatever the columns draw (text, links,
// controls), never HTML.
export function Table<T>(props: {
  label: string;
  columns: Column<T>[];
  rows: T[];
  rowKey: (row: T) => string;
  testid?: string;
  rowTestid?: (row: T) => string;
  empty?: ComponentChildren;
}) {
  if (props.rows.length === 0)
    return (
      <p class="empty" data-testid={props.testid}>
        {props.empty ?? "Nothing here yet."}
      </p>
    );
  return (
    // A table wider than the screen scrolls inside its wrap, which takes
    // focus so the keyboard scrolls it too.
    <div class="table-wrap" tabIndex={0} role="region" aria-label={props.label}>
      <table data-testid={props.testid} aria-label={props.label}>
        <thead>
          <tr>
            {props.columns.map((c) => (
              <th scope="col" key={c.label} class={[c.wide ? "wide" : "", c.num ? "num" : ""].join(" ").trim() || undefined}>
                {c.label}
              </th>
            ))}
          </tr>
        </thead>
        <tbody>
          {props.rows.map((r) => (
            <tr key={props.rowKey(r)} data-testid={props.rowTestid?.(r)}>
              {props.columns.map((c) => {
                const cls = [c.wide ? "wide" : "", c.num ? "num" : ""].join(" ").trim() || undefined;
                return c.head ? (
                  <th scope="row" key={c.label} class={cls}>
                    {c.cell(r)}
                  </th>
                ) : (
                  <td key={c.label} class={cls}>
                    {c.cell(r)}
                  </td>
                );
              })}
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}

// A component drawn again only when one of its props changed (by identity):
// a live part of a page (an event feed) is not redrawn with the rest.
export function memo<P extends object>(C: FunctionComponent<P>): ComponentType<P> {
  class Memo extends Component<P> {
    shouldComponentUpdate(next: P) {
      const a = this.props as Record<string, unknown>;
      const b = next as Record<string, unknown>;
      for (const k in b) if (a[k] !== b[k]) return true;
      for (const k in a) if (!(k in b)) return true;
      return false;
    }
    render(p: P) {
      return h(C as FunctionComponent<any>, p);
    }
  }
  return Memo as unknown as ComponentType<P>;
}
