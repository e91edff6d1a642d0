// Calls that take long (a deploy that waits for its rollout): they go on
// when their page is left, the pages of what they change show that one
// runs, and their outcome lands as a toast wherever the person is.
import { useEffect, useState } from "preact/hooks";
import { errorText } from "./ui";
import { toast } from "./toast";

export type Running = { what: string; since: number };

const running = new Map<string, Running>();
const listeners = new Set<() => void>();

function changed() {
  listeners.forEach((f) => f());
}

export function runLong<T>(key: string, what: string, call: Promise<T>, done: (r: T) => string): Promise<T> {
  running.set(key, { what, since: Date.now() });
  changed();
  return call.then(
    (r) => {
      running.delete(key);
      changed();
      toast(done(r));
      return r;
    },
    (e) => {
      running.delete(key);
      changed();
      toast(`${what} failed: ${errorText(e)}`, "error");
      throw e;
    },
  );
}

export function useRunning(key: string): Running | null {
  const [r, setR] = useState(() => running.get(key) ?? null);
  useEffect(() => {
    const f = () => setR(running.get(key) ?? null);
    listeners.add(f);
    f();
    return () => {
      listeners.delete(f);
    };
  }, [key]);
  return r;
}
