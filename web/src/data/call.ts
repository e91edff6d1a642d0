// The one door of the data modules to the daemon's tools. Each data
// function builds its tool's whole argument object and hands it here, so
// the tools' argument types, once generated from the served OpenAPI
// document, are checked at this one place.
import { api, type Obj } from "../api";

export type Args = Obj;

export function call<T = any>(tool: string, args: Args, org?: string): Promise<T> {
  return api.tool(tool, args, org);
}

// The arguments without the fields a form left empty (undefined, or blank
// text), which the tools read as "not given".
export function given(args: Args): Args {
  const out: Args = {};
  for (const [k, v] of Object.entries(args)) {
    if (v === undefined || v === null) continue;
    if (typeof v === "string" && v.trim() === "") continue;
    out[k] = v;
  }
  return out;
}
