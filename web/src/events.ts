// The daemon's event stream, shared by every page that shows live state:
// one EventSource for the whole interface, reconnecting on its own with
// Last-Event-ID.
import { useEffect } from "preact/hooks";

export type DaemonEvent = {
  seq?: number;
  at?: string;
  level?: string;
  stack?: string;
  service?: string;
  instance?: string;
  message?: string;
};

const listeners = new Set<(e: DaemonEvent) => void>();
let source: EventSource | null = null;

function ensure() {
  if (source || typeof EventSource !== "function") return;
  source = new EventSource("/api/v1/events");
  const deliver = (m: MessageEvent) => {
    let ev: DaemonEvent = {};
    try {
      ev = JSON.parse(m.data);
    } catch {
      ev = { message: String(m.data) };
    }
    listeners.forEach((f) => f(ev));
  };
  source.onmessage = deliver;
  for (const level of ["info", "warn", "error", "debug"]) source.addEventListener(level, deliver as EventListener);
}

export function closeEvents() {
  source?.close();
  source = null;
}

export function useEvents(f: (e: DaemonEvent) => void) {
  useEffect(() => {
    ensure();
    listeners.add(f);
    return () => {
      listeners.delete(f);
    };
  }, [f]);
}
