// Short notes of what a change did ("web scaled to 2"), shown in a live
// region of the shell and gone after a few seconds. A long call that lands
// after its page was left reports here too.
import { useEffect, useState } from "preact/hooks";

export type Toast = { id: number; text: string; kind: "ok" | "error" };

let next = 1;
let toasts: Toast[] = [];
const listeners = new Set<(t: Toast[]) => void>();

function set(t: Toast[]) {
  toasts = t;
  listeners.forEach((f) => f(t));
}

export function dismiss(id: number) {
  set(toasts.filter((t) => t.id !== id));
}

export function toast(text: string, kind: "ok" | "error" = "ok") {
  const t = { id: next++, text, kind };
  // At most a handful at once: the oldest go first.
  set(toasts.concat(t).slice(-4));
  window.setTimeout(() => dismiss(t.id), kind === "error" ? 12000 : 6000);
}

export function ToastHost() {
  const [list, setList] = useState(toasts);
  useEffect(() => {
    listeners.add(setList);
    return () => {
      listeners.delete(setList);
    };
  }, []);
  return (
    <div class="toasts" role="status" aria-live="polite" data-testid="toasts">
      {list.map((t) => (
        <div key={t.id} class={`toast toast-${t.kind}`} data-testid="toast">
          <span>{t.text}</span>
          <button type="button" class="ghost" aria-label="Dismiss" onClick={() => dismiss(t.id)}>
            ×
          </button>
        </div>
      ))}
    </div>
  );
}
