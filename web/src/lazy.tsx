// A module's component, loaded on first use and kept: every page and every
// heavy part of a page (a tab, the editor, the terminal) is its own chunk.
import type { ComponentType } from "preact";
import { useEffect, useState } from "preact/hooks";

export type Loader = () => Promise<Record<string, unknown>>;

const loaded = new Map<Loader, Record<string, unknown>>();

export function Lazy({ load, name, props }: { load: Loader; name: string; props: Record<string, unknown> }) {
  const [, setLoaded] = useState(0);
  const [error, setError] = useState<string | null>(null);
  const mod = loaded.get(load) ?? null;
  useEffect(() => {
    if (loaded.has(load)) return;
    let gone = false;
    setError(null);
    load()
      .then((m) => {
        loaded.set(load, m);
        if (!gone) setLoaded((n) => n + 1);
      })
      .catch((e) => !gone && setError(`this part of the page did not load (${String(e)}); reload to try again`));
    return () => {
      gone = true;
    };
  }, [load]);
  if (error)
    return (
      <p class="error" role="alert">
        {error}
      </p>
    );
  if (!mod) return <p class="loading">Loading…</p>;
  const C = mod[name] as ComponentType<any> | undefined;
  if (typeof C !== "function") {
    // A wrong export name is the program's fault: it stops a development
    // build, and a built one says so on the page and in the console,
    // where the browser journeys fail on it.
    const what = `this part of the page is missing: its module has no component ${name}`;
    if (import.meta.env.DEV) throw new Error(what);
    console.error(`kyv: ${what} (it exports ${Object.keys(mod).join(", ") || "nothing"})`);
    return (
      <p class="error" role="alert" data-testid="lazy-missing">
        {what}
      </p>
    );
  }
  return <C {...props} />;
}
