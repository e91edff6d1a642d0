// A channel's destination and rules as a form. Every URL, token and password
// is an org secret named here; a value typed to store as that secret lives
// in this form's state only, goes to secret_set in the request body, and is
// cleared once stored (or when the form goes).
import { useState } from "preact/hooks";
import type { Obj } from "../api";
import { ActionForm, Field, Select } from "../ui";
import * as secrets from "../data/secrets";
import type { ToolArgs } from "../data/call";

export const PROVIDERS = ["webhook", "slack", "discord", "telegram", "email"];

// Which field of each provider names a secret, and what it holds.
const SECRET_FIELDS: Record<string, [string, string][]> = {
  webhook: [
    ["url_secret", "URL"],
    ["signing_secret", "Signing key (optional)"],
  ],
  slack: [["url_secret", "Incoming-webhook URL"]],
  discord: [["url_secret", "Webhook URL"]],
  telegram: [["token_secret", "Bot token"]],
  email: [["password_secret", "SMTP password (optional)"]],
};

const list = (s: string) =>
  s
    .split(/[\s,]+/)
    .map((x) => x.trim())
    .filter(Boolean);

function b64(s: string): string {
  const bytes = new TextEncoder().encode(s);
  let bin = "";
  for (const b of bytes) bin += String.fromCharCode(b);
  return btoa(bin);
}

type Draft = Record<string, string>;

// One rule as typed: each list as comma-separated text. `key` keeps a
// rule's inputs its own while rules above it are removed.
export type RuleDraft = { key: number; events: string; projects: string; apps: string; stacks: string };

// As many as a channel takes.
export const MAX_RULES = 20;

const RULE_LISTS = ["projects", "apps", "stacks"] as const;

let ruleKeys = 0;
export function ruleDraft(r: Obj = {}): RuleDraft {
  const text = (v: unknown) => (Array.isArray(v) ? v.join(", ") : "");
  return { key: ++ruleKeys, events: Array.isArray(r.events) ? r.events.join(", ") : "*", projects: text(r.projects), apps: text(r.apps), stacks: text(r.stacks) };
}

function draftOf(c: Obj | null): Draft {
  const d: Draft = { name: "", type: "webhook", tls: "starttls", enabled: "true" };
  if (!c) return d;
  d.name = c.name;
  d.enabled = c.enabled === false ? "false" : "true";
  const p = c.provider ?? {};
  for (const [k, v] of Object.entries(p)) {
    if (v === null || v === undefined) continue;
    d[k] = Array.isArray(v) ? v.join(", ") : String(v);
  }
  return d;
}

// A new channel starts with the daemon's default rule; an existing one with
// its own rules, none when it has none.
function rulesDraftOf(c: Obj | null): RuleDraft[] {
  if (!c) return [ruleDraft()];
  return Array.isArray(c.rules) ? c.rules.map((r: Obj) => ruleDraft(r ?? {})) : [ruleDraft()];
}

export function providerOf(d: Draft): Obj {
  const p: Obj = { type: d.type };
  for (const [k] of SECRET_FIELDS[d.type] ?? []) if ((d[k] ?? "").trim()) p[k] = d[k].trim();
  if (d.type === "telegram") p.chat_id = (d.chat_id ?? "").trim();
  if (d.type === "email") {
    p.host = (d.host ?? "").trim();
    if ((d.port ?? "").trim()) p.port = Number(d.port);
    p.tls = d.tls || "starttls";
    if ((d.username ?? "").trim()) p.username = d.username.trim();
    p.from = (d.from ?? "").trim();
    p.to = list(d.to ?? "");
  }
  return p;
}

// The rules as the tools take them, in the order shown; a rule with no
// event kinds takes every event.
export function rulesOf(rules: RuleDraft[]): Obj[] {
  return rules.map((d) => {
    const events = list(d.events);
    const r: Obj = { events: events.length ? events : ["*"] };
    for (const k of RULE_LISTS) if (list(d[k]).length) r[k] = list(d[k]);
    return r;
  });
}

function RuleFields(props: { t: string; i: number; rule: RuleDraft; onChange: (r: RuleDraft) => void; onRemove: () => void }) {
  const { t, i, rule } = props;
  const n = i + 1;
  const f = (k: "events" | (typeof RULE_LISTS)[number], label: string, hint?: string) => (
    <Field label={label} name={`${t}-rule${i}-${k}`} value={rule[k]} onInput={(v) => props.onChange({ ...rule, [k]: v })} hint={hint} />
  );
  return (
    <fieldset class="rule" data-testid={`${t}-rule-${i}`}>
      <legend>Rule {n}</legend>
      {f("events", "Event kinds", "Patterns, separated by commas: monitor.*, deploy.*, health.*, backup.*, job.*, cert.*, *.failed, *")}
      {f("projects", "Only these projects (optional)")}
      {f("apps", "Only these apps (optional)")}
      {f("stacks", "Only these stacks (optional)")}
      <button type="button" class="small" data-testid={`${t}-remove-rule-${i}`} aria-label={`Remove rule ${n}`} onClick={props.onRemove}>
        Remove rule
      </button>
    </fieldset>
  );
}

export function ChannelForm(props: {
  org: string;
  initial: Obj | null;
  label: string;
  testid: string;
  run: (args: ToolArgs<"notification_channel_create">) => Promise<void>;
}) {
  const editing = props.initial !== null;
  const [d, setD] = useState<Draft>(() => draftOf(props.initial));
  const [rules, setRules] = useState<RuleDraft[]>(() => rulesDraftOf(props.initial));
  // Values typed for secrets, by field: never in the draft that might be
  // shown, only sent to secret_set.
  const [values, setValues] = useState<Record<string, string>>({});
  const set = (k: string) => (v: string) => setD((x) => ({ ...x, [k]: v }));
  const t = props.testid;
  const f = (k: string, label: string, hint?: string, type?: string) => (
    <Field key={k} label={label} name={`${t}-${k}`} value={d[k] ?? ""} onInput={set(k)} hint={hint} type={type} />
  );
  const run = async () => {
    // Store typed values first, under the names the channel will use.
    for (const [k] of SECRET_FIELDS[d.type] ?? []) {
      const v = values[k];
      const name = (d[k] ?? "").trim();
      if (!v) continue;
      if (!name) throw new Error(`Name the secret that will hold the ${k.replace(/_secret$/, "")} first.`);
      await secrets.set(props.org, { name, value: b64(v) });
      setValues((x) => ({ ...x, [k]: "" }));
    }
    const args: ToolArgs<"notification_channel_create"> = { name: d.name.trim(), provider: providerOf(d), rules: rulesOf(rules) };
    if (!editing) args.enabled = d.enabled !== "false";
    await props.run(args);
  };
  return (
    <ActionForm label={props.label} run={run} testid={t} class="form channel-form">
      {!editing && f("name", "Name", "Lower-case letters, digits and dashes, a letter first.")}
      <Select label="Destination" name={`${t}-type`} value={d.type} options={PROVIDERS} onChange={set("type")} />
      {d.type === "telegram" && f("chat_id", "Chat id", "For a group, -100…")}
      {d.type === "email" && (
        <>
          {f("host", "SMTP host")}
          {f("port", "Port", "Default by TLS mode.", "number")}
          <Select label="TLS" name={`${t}-tls`} value={d.tls || "starttls"} options={["starttls", "tls", "none"]} onChange={set("tls")} />
          {f("username", "User name (optional)")}
          {f("from", "From", undefined, "email")}
          {f("to", "To", "Addresses, separated by commas.")}
        </>
      )}
      {(SECRET_FIELDS[d.type] ?? []).map(([k, what]) => (
        <fieldset key={k} class="secret-pair">
          <legend>{what}</legend>
          {f(k, "Secret name", `The org secret holding the ${what.replace(/ \(optional\)$/, "").toLowerCase()}.`)}
          <Field
            label="Value to store in it (optional)"
            name={`${t}-${k}-value`}
            type="password"
            autocomplete="new-password"
            value={values[k] ?? ""}
            onInput={(v) => setValues((x) => ({ ...x, [k]: v }))}
            hint="Stored as the secret above; the channel keeps only the name."
          />
        </fieldset>
      ))}
      <fieldset class="rules" data-testid={`${t}-rules`}>
        <legend>Which events</legend>
        <p class="muted small">A rule takes an event when its kind matches and it is in every list the rule names; the channel sends what any rule takes.</p>
        {rules.map((r, i) => (
          <RuleFields
            key={r.key}
            t={t}
            i={i}
            rule={r}
            onChange={(nr) => setRules((rs) => rs.map((x) => (x.key === r.key ? nr : x)))}
            onRemove={() => setRules((rs) => rs.filter((x) => x.key !== r.key))}
          />
        ))}
        {rules.length === 0 && (
          <p class="muted" role="status" data-testid={`${t}-no-rules`}>
            With no rule, the channel sends nothing but its tests.
          </p>
        )}
        <button type="button" data-testid={`${t}-add-rule`} disabled={rules.length >= MAX_RULES} onClick={() => setRules((rs) => [...rs, ruleDraft()])}>
          Add a rule
        </button>
        {rules.length >= MAX_RULES && <p class="muted small">A channel takes at most {MAX_RULES} rules.</p>}
      </fieldset>
    </ActionForm>
  );
}
