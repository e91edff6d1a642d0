// Keeping a page fresh without wasting the daemon's slots: polls run only
// while the tab is visible, and a tab shown again reads once at once.
import { useEffect, useRef } from "preact/hooks";

const visibility = new Set<(visible: boolean) => void>();

if (typeof document !== "undefined") {
  document.addEventListener("visibilitychange", () => {
    const v = !document.hidden;
    visibility.forEach((f) => f(v));
  });
}

export function onVisible(f: (visible: boolean) => void): () => void {
  visibility.add(f);
  return () => {
    visibility.delete(f);
  };
}

// Runs `f` now, then every `ms` while the page is visible; when the page is
// shown again after being hidden, runs it once at once and resumes. A run
// still in flight is not started again. `ms` 0 runs it only at start and on
// being shown again.
export function usePoll(f: () => Promise<unknown> | void, ms: number, deps: unknown[]) {
  const fn = useRef(f);
  fn.current = f;
  useEffect(() => {
    let timer: number | null = null;
    let busy = false;
    let gone = false;
    const run = async () => {
      if (busy || gone) return;
      busy = true;
      try {
        await fn.current();
      } catch {
        // the page shows its own errors
      } finally {
        busy = false;
      }
    };
    const start = () => {
      if (timer === null && ms > 0) timer = window.setInterval(run, ms);
    };
    const stop = () => {
      if (timer !== null) window.clearInterval(timer);
      timer = null;
    };
    run();
    if (!document.hidden) start();
    const off = onVisible((v) => {
      if (v) {
        run();
        start();
      } else stop();
    });
    return () => {
      gone = true;
      stop();
      off();
    };
  }, deps);
}

// A call made at most once per `ms`, however often it is asked for: the
// first ask runs after `ms`, later asks in that window are folded in. A
// call still in flight (one that returns a promise) is not started again:
// an ask meanwhile runs once when it ends, so a slow daemon under a burst
// of events gets one call at a time. A tab hidden meanwhile skips it
// (being shown again reads anyway).
export function useThrottle(f: () => unknown, ms: number): () => void {
  const fn = useRef(f);
  fn.current = f;
  const timer = useRef<number | null>(null);
  const flying = useRef(false);
  const again = useRef(false);
  useEffect(
    () => () => {
      if (timer.current !== null) window.clearTimeout(timer.current);
    },
    [],
  );
  const ask = useRef(() => {
    if (flying.current) {
      again.current = true;
      return;
    }
    if (timer.current !== null) return;
    timer.current = window.setTimeout(() => {
      timer.current = null;
      if (document.hidden) return;
      const r = fn.current();
      if (!(r instanceof Promise)) return;
      flying.current = true;
      r.catch(() => undefined).finally(() => {
        flying.current = false;
        if (again.current) {
          again.current = false;
          ask.current();
        }
      });
    }, ms);
  });
  return ask.current;
}
