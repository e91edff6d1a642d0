// What the daemon publishes of its tools (GET /api/v1/tools): read once per
// page load and kept.
import { api } from "../api";

export type ToolInfo = { name: string; annotations?: { readOnlyHint?: boolean } };

let readOnly: Promise<Set<string>> | null = null;

// The tools that only read, by their own readOnlyHint.
export function readOnlyTools(): Promise<Set<string>> {
  if (!readOnly) {
    readOnly = api
      .tools()
      .then((list: ToolInfo[]) => new Set(list.filter((t) => t.annotations?.readOnlyHint === true).map((t) => t.name)));
    readOnly.catch(() => (readOnly = null));
  }
  return readOnly;
}
