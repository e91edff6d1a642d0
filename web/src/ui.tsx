// Small building blocks shared by the pages. Everything the daemon sends is
// rendered as text nodes: nothing here takes HTML.
import type { ComponentChildren, JSX } from "preact";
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

export function Select(props: {
  label: string;
  name: string;
  value: string;
  options: string[];
  onChange: (v: string) => void;
}) {
  const id = `f-${props.name}`;
  return (
    <div class="field">
      <label for={id}>{props.label}</label>
      <select id={id} name={props.name} value={props.value} onChange={(e) => props.onChange((e.currentTarget as HTMLSelectElement).value)}>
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

// A button running an async action, optionally asking first.
export function ActionButton(props: {
  label: string;
  run: () => Promise<void>;
  confirm?: string;
  danger?: boolean;
  testid?: string;
  onError?: (msg: string | null) => void;
}) {
  const [busy, setBusy] = useState(false);
  const click = async () => {
    if (props.confirm && !window.confirm(props.confirm)) return;
    setBusy(true);
    props.onError?.(null);
    try {
      await props.run();
    } catch (err) {
      props.onError?.(errorText(err));
    } finally {
      setBusy(false);
    }
  };
  return (
    <button
      type="button"
      class={props.danger ? "danger" : undefined}
      disabled={busy}
      aria-busy={busy}
      onClick={click}
      data-testid={props.testid}
    >
      {busy ? "…" : props.label}
    </button>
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
export function ShownOnce({ label, value }: { label: string; value: string }) {
  return (
    <div class="shown-once" role="status">
      <p>{label} It is shown only this once.</p>
      <code data-testid="shown-once">{value}</code>
      <button type="button" onClick={() => navigator.clipboard?.writeText(value)}>
        Copy
      </button>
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
