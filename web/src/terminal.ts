// The terminal pane, loaded only on the pages that open one (its own chunk
// and stylesheet): xterm.js over the daemon's terminal websocket. Binary
// messages are the terminal's bytes both ways; text messages are JSON
// (resize from here; exit and error from the daemon). The websocket rides
// on the session cookie of this same origin: no credential is handled here.
import { Terminal } from "@xterm/xterm";
import "@xterm/xterm/css/xterm.css";

export type TermTarget = { org: string; instance: string; session?: string };
export type TermEnd = { kind: "exit" | "error" | "closed"; text: string };

const COLS = 100;
const ROWS = 28;

export function terminalUrl(t: TermTarget, cols = COLS, rows = ROWS): string {
  const q = new URLSearchParams({ instance: t.instance, cols: String(cols), rows: String(rows) });
  if (t.session) q.set("session", t.session);
  const scheme = window.location.protocol === "https:" ? "wss:" : "ws:";
  return `${scheme}//${window.location.host}/orgs/${encodeURIComponent(t.org)}/api/v1/terminal?${q.toString()}`;
}

// Opens the terminal in `parent`; `onEnd` hears once how it ended. The
// returned function closes it.
export function mountTerminal(parent: HTMLElement, target: TermTarget, onEnd: (end: TermEnd) => void, label: string) {
  const term = new Terminal({ cols: COLS, rows: ROWS, convertEol: false, cursorBlink: true, scrollback: 5000 });
  term.open(parent);
  term.textarea?.setAttribute("aria-label", label);
  const ws = new WebSocket(terminalUrl(target));
  ws.binaryType = "arraybuffer";
  const encoder = new TextEncoder();
  let ended = false;
  const end = (e: TermEnd) => {
    if (ended) return;
    ended = true;
    onEnd(e);
  };
  ws.onopen = () => term.focus();
  ws.onmessage = (m) => {
    if (typeof m.data !== "string") {
      term.write(new Uint8Array(m.data as ArrayBuffer));
      return;
    }
    let v: any = null;
    try {
      v = JSON.parse(m.data);
    } catch {
      return;
    }
    if (v?.type === "exit") end({ kind: "exit", text: v.code === null || v.code === undefined ? "exit" : `exit ${v.code}` });
    else if (v?.type === "error") end({ kind: "error", text: typeof v.message === "string" ? v.message : "the terminal failed" });
  };
  ws.onclose = () => end({ kind: "closed", text: "the terminal closed" });
  const input = term.onData((d) => {
    if (ws.readyState === WebSocket.OPEN) ws.send(encoder.encode(d));
  });
  const binary = term.onBinary((d) => {
    if (ws.readyState !== WebSocket.OPEN) return;
    const b = new Uint8Array(d.length);
    for (let i = 0; i < d.length; i++) b[i] = d.charCodeAt(i) & 0xff;
    ws.send(b);
  });
  const resized = term.onResize(({ cols, rows }) => {
    if (ws.readyState === WebSocket.OPEN) ws.send(JSON.stringify({ type: "resize", cols, rows }));
  });
  return {
    // The visible screen as text, for checks and for copying.
    text(): string {
      const buf = term.buffer.active;
      const lines: string[] = [];
      for (let i = 0; i < buf.length; i++) lines.push(buf.getLine(i)?.translateToString(true) ?? "");
      return lines.join("\n");
    },
    close() {
      ended = true;
      input.dispose();
      binary.dispose();
      resized.dispose();
      if (ws.readyState === WebSocket.OPEN || ws.readyState === WebSocket.CONNECTING) ws.close(1000);
      term.dispose();
    },
  };
}
