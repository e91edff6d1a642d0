// Form text as app settings, and settings back as form text.
import type { Obj } from "../api";

// Words separated by spaces, commas or lines.
export function listOf(text: string): string[] {
  return text
    .split(/[\s,]+/)
    .map((w) => w.trim())
    .filter(Boolean);
}

// "host" or "host/path" words as the ingress's domain objects.
export function domainsOf(text: string): Obj[] {
  return listOf(text).map((w) => {
    const slash = w.indexOf("/");
    return slash < 0 ? { host: w } : { host: w.slice(0, slash), path: w.slice(slash) };
  });
}

export function domainsText(domains: unknown): string {
  if (!Array.isArray(domains)) return "";
  return domains
    .filter((d) => d && typeof d.host === "string")
    .map((d) => `${d.host}${typeof d.path === "string" && d.path !== "/" ? d.path : ""}`)
    .join(", ");
}

// A value as base64 of its UTF-8 bytes, as the secret tools take it.
export function base64(text: string): string {
  const bytes = new TextEncoder().encode(text);
  let bin = "";
  for (const b of bytes) bin += String.fromCharCode(b);
  return btoa(bin);
}
