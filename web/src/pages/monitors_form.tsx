// The monitor form, for a new monitor and for changing one: the target kinds
// monitor_create offers (an HTTP URL, a TCP port, an app, a stack's service)
// with their own fields, then how often and how strictly it is checked.
import { useState } from "preact/hooks";
import { type Obj } from "../api";
import { ActionForm, Field, Select } from "../ui";
import type { ToolArgs } from "../data/call";

export const KINDS = ["http", "tcp", "app", "service"];

type Draft = Record<string, string>;

const TEXT_FIELDS = ["url", "host", "port", "app", "stack", "service", "domain", "path", "expected_status", "keyword", "keyword_absent"];
const NUM_FIELDS = ["port", "interval", "timeout", "failure_threshold", "recovery_threshold", "cert_expiry_days"];

function draftOf(m: Obj | null): Draft {
  const d: Draft = { name: "", type: "http", method: "GET", interval: "60", timeout: "10", failure_threshold: "2", recovery_threshold: "2" };
  if (!m) return d;
  for (const k of [...TEXT_FIELDS, ...NUM_FIELDS, "name", "type", "method"]) {
    const v = m[k];
    if (v !== null && v !== undefined) d[k] = String(v);
  }
  return d;
}

// The arguments for the tool: only the fields that belong to the kind; on
// an edit an emptied field goes back to its default (null).
type MonitorArgs = ToolArgs<"monitor_create">;

export function argsOf(d: Draft, editing: boolean): MonitorArgs {
  const out: Obj = { name: d.name.trim(), type: d.type };
  // Each a published argument of the monitor tools.
  const own: Record<string, (keyof MonitorArgs)[]> = {
    http: ["url", "method", "expected_status", "keyword", "keyword_absent", "cert_expiry_days"],
    tcp: ["host", "port"],
    app: ["app", "domain", "path", "expected_status", "keyword", "keyword_absent"],
    service: ["stack", "service", "domain", "path", "expected_status", "keyword", "keyword_absent"],
  };
  const common: (keyof MonitorArgs)[] = ["interval", "timeout", "failure_threshold", "recovery_threshold"];
  for (const k of [...(own[d.type] ?? []), ...common]) {
    const raw = (d[k] ?? "").trim();
    if (raw === "") {
      if (editing) out[k] = null;
      continue;
    }
    out[k] = NUM_FIELDS.includes(k) ? Number(raw) : raw;
  }
  return out as MonitorArgs;
}

export function MonitorForm(props: { initial: Obj | null; label: string; run: (args: MonitorArgs) => Promise<void>; testid: string }) {
  const editing = props.initial !== null;
  const [d, setD] = useState<Draft>(() => draftOf(props.initial));
  const set = (k: string) => (v: string) => setD((x) => ({ ...x, [k]: v }));
  const f = (k: string, label: string, hint?: string, type?: string) => (
    <Field key={k} label={label} name={`${props.testid}-${k}`} value={d[k] ?? ""} onInput={set(k)} hint={hint} type={type} />
  );
  return (
    <ActionForm label={props.label} run={() => props.run(argsOf(d, editing))} testid={props.testid} class="form monitor-form">
      {!editing && f("name", "Name", "Lower-case letters, digits and dashes, a letter first.")}
      {editing ? (
        <p class="muted">
          Kind: <strong>{d.type}</strong>
        </p>
      ) : (
        <Select label="Kind" name={`${props.testid}-type`} value={d.type} options={KINDS} onChange={set("type")} />
      )}
      {d.type === "http" && (
        <>
          {f("url", "URL", "http:// or https://", "url")}
          <Select label="Method" name={`${props.testid}-method`} value={d.method || "GET"} options={["GET", "HEAD"]} onChange={set("method")} />
        </>
      )}
      {d.type === "tcp" && (
        <>
          {f("host", "Host")}
          {f("port", "Port", undefined, "number")}
        </>
      )}
      {d.type === "app" && f("app", "App")}
      {d.type === "service" && (
        <>
          {f("stack", "Stack")}
          {f("service", "Service")}
        </>
      )}
      {(d.type === "app" || d.type === "service") && (
        <>
          {f("domain", "Domain", "Default: the first one served.")}
          {f("path", "Path", "Default: the path its health check requests.")}
        </>
      )}
      {d.type !== "tcp" && (
        <>
          {f("expected_status", "Status codes counted as up", "Default 200-399; e.g. 200,204 or 200-299,301.")}
          {f("keyword", "Body must contain")}
          {f("keyword_absent", "Body must not contain")}
        </>
      )}
      {d.type === "http" && f("cert_expiry_days", "Warn days before the certificate expires", "Default 14; 0 never.", "number")}
      {f("interval", "Seconds between checks", "30 to 86400.", "number")}
      {f("timeout", "Seconds a check may take", "Under the interval.", "number")}
      {f("failure_threshold", "Failures in a row before down", undefined, "number")}
      {f("recovery_threshold", "Successes in a row before up again", undefined, "number")}
    </ActionForm>
  );
}
