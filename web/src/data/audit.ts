// The audit log's tools.
import { call, given, type ToolArgs } from "./call";

export type AuditQuery = Pick<ToolArgs<"audit_list">, "actor" | "action" | "outcome" | "since" | "until">;
export type AuditPage = { entries: any[]; next: number | null };

const PAGE = 500;

export function list(org: string, q: AuditQuery, before: number | null, limit: number): Promise<any> {
  return call("audit_list", given({ org, limit, before: before ?? undefined, ...q }), org);
}

export function verify(): Promise<any> {
  return call("audit_verify", {});
}

// Up to `want` entries older than `before`: every entry, or (without
// reads) those of tools that change things, the log read a page at a time
// and at most `pages` pages per call, so a log of reads costs a bounded
// number of calls; `next` is where the next call starts.
export async function entries(
  org: string,
  q: AuditQuery,
  before: number | null,
  reads: boolean,
  readOnly: Set<string>,
  want = 100,
  pages = 4,
): Promise<AuditPage> {
  if (reads) {
    const r = await list(org, q, before, want);
    return { entries: Array.isArray(r?.entries) ? r.entries : [], next: typeof r?.next_before === "number" ? r.next_before : null };
  }
  const out: any[] = [];
  let next = before;
  for (let i = 0; i < pages && out.length < want; i++) {
    const r = await list(org, q, next, PAGE);
    const got: any[] = Array.isArray(r?.entries) ? r.entries : [];
    for (const e of got) if (!readOnly.has(String(e.action ?? ""))) out.push(e);
    next = typeof r?.next_before === "number" ? r.next_before : null;
    if (next === null) break;
  }
  return { entries: out, next };
}
