// The daemon's event stream, shared by every page that shows live state:
// one EventSource for the whole interface. Events are handed to the pages
// in batches (a burst becomes one render), the newest 500 are kept for a
// page that opens later, and nothing older: a page open for days keeps the
// same memory. A hidden tab closes the stream and reopens it from the last
// event it saw when it is shown again; a stream that ends is opened again
// after 1, 2, 4 … 30 s, and a session that is gone sends the person to
// sign-in instead of retrying.
import { useEffect, useState } from "preact/hooks";
import { api } from "./api";
import { onVisible } from "./live";

export type DaemonEvent = {
  seq?: number;
  at?: number;
  level?: string;
  kind?: string;
  stack?: string;
  service?: string;
  instance?: string;
  message?: string;
};

// "live": the stream is open; "connecting": first opening; "reconnecting":
// it ended and waits for its next try; "paused": the tab is hidden;
// "closed": signed out.
export type StreamState = "connecting" | "live" | "reconnecting" | "paused" | "closed";

export const KEPT = 500;
const BATCH_MS = 100;
const MAX_BACKOFF_S = 30;

const listeners = new Set<(batch: DaemonEvent[]) => void>();
const stateListeners = new Set<(s: StreamState) => void>();
let source: EventSource | null = null;
let state: StreamState = "connecting";
let lastSeq: number | null = null;
let attempt = 0;
let retry: number | null = null;
let stopped = false;
// Newest last; at most KEPT.
let kept: DaemonEvent[] = [];
let pending: DaemonEvent[] = [];
let flushTimer: number | null = null;

function setState(s: StreamState) {
  if (s === state) return;
  state = s;
  stateListeners.forEach((f) => f(s));
}

function flush() {
  flushTimer = null;
  const batch = pending;
  pending = [];
  if (batch.length === 0) return;
  kept = kept.length + batch.length > KEPT ? kept.concat(batch).slice(-KEPT) : kept.concat(batch);
  listeners.forEach((f) => f(batch));
}

function deliver(m: MessageEvent) {
  let ev: DaemonEvent;
  try {
    const v = JSON.parse(m.data);
    ev = v && typeof v === "object" ? (v as DaemonEvent) : { message: String(m.data) };
  } catch {
    ev = { message: String(m.data) };
  }
  const id = Number(m.lastEventId || ev.seq);
  if (Number.isFinite(id) && id > 0) lastSeq = id;
  pending.push(ev);
  // A burst far larger than what is kept would only be dropped again.
  if (pending.length > KEPT) pending = pending.slice(-KEPT);
  if (flushTimer === null) flushTimer = window.setTimeout(flush, BATCH_MS);
}

function open() {
  if (source || stopped || typeof EventSource !== "function") return;
  if (document.hidden) {
    setState("paused");
    return;
  }
  if (retry !== null) {
    window.clearTimeout(retry);
    retry = null;
  }
  const url = lastSeq !== null ? `/api/v1/events?since=${lastSeq}` : "/api/v1/events";
  const s = new EventSource(url);
  source = s;
  s.onopen = () => {
    attempt = 0;
    setState("live");
  };
  s.onmessage = deliver;
  for (const level of ["info", "warn", "error", "debug", "log"]) s.addEventListener(level, deliver as EventListener);
  // The browser would retry on its own at its own pace; the stream is
  // closed instead and opened again on a growing delay, after asking
  // whether the session still holds.
  s.onerror = () => {
    if (source !== s) return;
    s.close();
    source = null;
    setState("reconnecting");
    const delay = Math.min(MAX_BACKOFF_S, 2 ** attempt) * 1000;
    attempt++;
    retry = window.setTimeout(async () => {
      retry = null;
      if (stopped || source) return;
      try {
        const me = await api.me();
        if (!me) {
          signedOut();
          return;
        }
      } catch {
        // the daemon is not answering: try the stream again anyway
      }
      open();
    }, delay);
  };
}

function close() {
  source?.close();
  source = null;
  if (retry !== null) {
    window.clearTimeout(retry);
    retry = null;
  }
}

let onSignedOut: () => void = () => {};
export function setEventsSignedOutHandler(f: () => void) {
  onSignedOut = f;
}
function signedOut() {
  closeEvents();
  onSignedOut();
}

onVisible((visible) => {
  if (stopped) return;
  if (!visible) {
    close();
    setState("paused");
  } else if (listeners.size > 0) {
    attempt = 0;
    // One catch-up read: the stream opens from the last event seen.
    open();
  }
});

export function closeEvents() {
  stopped = true;
  close();
  kept = [];
  pending = [];
  lastSeq = null;
  setState("closed");
}

// Called once a session exists again (after sign-in).
export function resumeEvents() {
  stopped = false;
  attempt = 0;
  if (listeners.size > 0) open();
}

export function subscribe(f: (batch: DaemonEvent[]) => void): () => void {
  listeners.add(f);
  if (stopped) stopped = false;
  open();
  return () => {
    listeners.delete(f);
  };
}

export function keptEvents(): readonly DaemonEvent[] {
  return kept;
}

export function streamState(): StreamState {
  return state;
}

// Each batch of events as it arrives.
export function useEvents(f: (batch: DaemonEvent[]) => void) {
  useEffect(() => subscribe(f), [f]);
}

export function useStreamState(): StreamState {
  const [s, setS] = useState(state);
  useEffect(() => {
    stateListeners.add(setS);
    setS(state);
    return () => {
      stateListeners.delete(setS);
    };
  }, []);
  return s;
}

// A feed of the events `keep` admits, newest first, at most `max`: filled
// from what the stream kept before the page opened, then live. While
// `paused`, new events are counted and held back (up to `max`).
export function useEventFeed(
  keep: (e: DaemonEvent) => boolean,
  deps: unknown[],
  paused = false,
  max = KEPT,
): { events: DaemonEvent[]; held: number } {
  const [feed, setFeed] = useState<{ events: DaemonEvent[]; held: DaemonEvent[] }>(() => ({
    events: kept.filter(keep).reverse().slice(0, max),
    held: [],
  }));
  const pausedRef = useRefValue(paused);
  useEffect(() => {
    setFeed({ events: kept.filter(keep).reverse().slice(0, max), held: [] });
    return subscribe((batch) => {
      const fresh = batch.filter(keep).reverse();
      if (fresh.length === 0) return;
      setFeed((f) =>
        pausedRef.current
          ? { events: f.events, held: fresh.concat(f.held).slice(0, max) }
          : { events: fresh.concat(f.events).slice(0, max), held: [] },
      );
    });
  }, deps);
  useEffect(() => {
    if (!paused) setFeed((f) => (f.held.length ? { events: f.held.concat(f.events).slice(0, max), held: [] } : f));
  }, [paused]);
  return { events: feed.events, held: feed.held.length };
}

// A value readable from callbacks made before it changed.
function useRefValue<T>(v: T): { current: T } {
  const [ref] = useState(() => ({ current: v }));
  ref.current = v;
  return ref;
}

// The stack key an event names: the bare name in the org "default", else
// "org/name".
export function stackKey(org: string, name: string): string {
  return org === "default" ? name : `${org}/${name}`;
}

export function eventOrg(e: DaemonEvent): string {
  const s = e.stack || "";
  const slash = s.indexOf("/");
  return slash < 0 ? "default" : s.slice(0, slash);
}

export function eventStackName(e: DaemonEvent): string {
  const s = e.stack || "";
  const slash = s.indexOf("/");
  return slash < 0 ? s : s.slice(slash + 1);
}

// One row per happening, for a feed (newest first): a deployment's log
// lines (level "log") are its log's, not the feed's, and a happening the
// daemon reports twice (its state line, then its notice with a kind:
// "deployment 1: done" and "deployment 1 done") shows as its notice. Two
// happenings that read alike (the same change made twice) stay two rows.
const SAME_WITHIN_MS = 5000;

const gist = (e: DaemonEvent) =>
  `${e.stack ?? ""}\u0000${e.service ?? ""}\u0000${(e.message ?? "").replace(/[:.,;]/g, "").replace(/\s+/g, " ").trim().toLowerCase()}`;

export function oneRowEach(events: readonly DaemonEvent[]): DaemonEvent[] {
  const notices = new Map<string, number[]>();
  for (const e of events) {
    if (!e.kind || e.level === "log") continue;
    const k = gist(e);
    notices.set(k, [...(notices.get(k) ?? []), e.at ?? 0]);
  }
  return events.filter((e) => {
    if (e.level === "log") return false;
    if (e.kind) return true;
    const at = notices.get(gist(e));
    return !at || !at.some((t) => Math.abs(t - (e.at ?? 0)) <= SAME_WITHIN_MS);
  });
}
