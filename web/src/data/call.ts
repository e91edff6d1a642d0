// The one door of the data modules to the daemon's tools. Each data
// function builds its tool's whole argument object and hands it here,
// typed by the tool's published arguments.
import { api, type ToolArgs, type ToolName } from "../api";

export type { ToolArgs, ToolName };

// One tool per call: with a union of names the arguments would only have
// to suit one of them, so such a call takes no arguments at all.
type One<N> = (N extends unknown ? (x: N) => void : never) extends (x: infer I) => void ? ([N] extends [I] ? true : false) : false;

export function call<N extends ToolName, T = any>(tool: N, args: One<N> extends true ? ToolArgs<N> : never, org?: string): Promise<T> {
  return api.tool(tool, args, org);
}

// The arguments without the fields a form left empty (undefined, or blank
// text), which the tools read as "not given".
export function given<A extends object>(args: A): A {
  const out: { [key: string]: unknown } = {};
  for (const [k, v] of Object.entries(args)) {
    if (v === undefined || v === null) continue;
    if (typeof v === "string" && v.trim() === "") continue;
    out[k] = v;
  }
  return out as A;
}
