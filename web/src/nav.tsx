// The side navigation: the org's pages in groups, only those the signed-in
// person may read (from the daemon's `me`, the answer `whoami` gives), the
// current page marked. On a narrow screen it folds into a menu button.
import { useEffect, useLayoutEffect, useState } from "preact/hooks";
import type { Me } from "./session";

export type NavItem = { href: string; label: string; section: string };
export type NavGroup = { label: string; items: NavItem[] };

type Entry = { path: string; label: string; may?: (who: Who) => boolean };
type Who = { role: string | null; platformAdmin: boolean; superadmin: boolean };

const manager = (w: Who) => w.platformAdmin || w.role === "owner" || w.role === "admin";

// The org pages in their groups; later services add theirs here.
const ORG_GROUPS: { label: string; entries: Entry[] }[] = [
  {
    label: "Run",
    entries: [
      { path: "overview", label: "Overview" },
      { path: "stacks", label: "Stacks" },
      { path: "projects", label: "Projects" },
      { path: "templates", label: "Templates" },
      { path: "instances", label: "Instances" },
      { path: "sandboxes", label: "Sandboxes" },
      { path: "workspaces", label: "Workspaces" },
    ],
  },
  {
    label: "Data",
    entries: [
      { path: "backups", label: "Backups" },
      { path: "volumes", label: "Volumes" },
    ],
  },
  {
    label: "Watch",
    entries: [
      { path: "monitors", label: "Monitors" },
      { path: "notifications", label: "Notifications" },
      // The audit log is its owners' and admins' to read.
      { path: "audit", label: "Audit", may: manager },
    ],
  },
  {
    label: "Org",
    entries: [
      { path: "members", label: "Members" },
      { path: "settings", label: "Settings" },
    ],
  },
];

// The org pages a path may stay on when the org changes.
export const ORG_SECTIONS = ORG_GROUPS.flatMap((g) => g.entries.map((e) => e.path));

function who(me: Me, org: string): Who {
  return { role: (me.memberships || []).find((m) => m.org === org)?.role ?? null, platformAdmin: me.platform_admin === true, superadmin: !!me.superadmin };
}

// What the menu offers this person in this org.
export function menuFor(me: Me, org: string): NavGroup[] {
  const w = who(me, org);
  const base = `/orgs/${encodeURIComponent(org)}`;
  const groups: NavGroup[] = ORG_GROUPS.map((g) => ({
    label: g.label,
    items: g.entries.filter((e) => !e.may || e.may(w)).map((e) => ({ href: `${base}/${e.path}`, label: e.label, section: e.path })),
  }));
  // The host and the fleet are the platform's: its admins'.
  if (w.platformAdmin) {
    groups.push({
      label: "Platform",
      items: [
        { href: "/host", label: "Host", section: "host" },
        { href: "/servers", label: "Servers", section: "servers" },
      ],
    });
  }
  return groups;
}

// Whether this person may read an org's audit log (the page says why not).
export function mayReadAudit(me: Me, org: string): boolean {
  return manager(who(me, org));
}

export function sectionOf(path: string): string {
  const m = /^\/orgs\/[^/]+\/([^/]+)/.exec(path);
  if (m) return m[1];
  if (path.startsWith("/servers")) return "servers";
  if (path.startsWith("/host")) return "host";
  if (path.startsWith("/account")) return "account";
  return "";
}

// The sections whose pages live under another's address: an app is a
// project's, history is the audit log's neighbour.
const PARENT: Record<string, string> = { apps: "projects", history: "audit" };

export function SideNav({ groups, path, open, onPick }: { groups: NavGroup[]; path: string; open: boolean; onPick: () => void }) {
  const here = sectionOf(path);
  const current = PARENT[here] ?? here;
  return (
    <nav class={open ? "side open" : "side"} id="side-nav" aria-label="Main">
      {groups.map((g) => {
        const id = `nav-${g.label.toLowerCase()}`;
        return (
          <div class="nav-group" key={g.label}>
            <p class="nav-group-label" id={id}>
              {g.label}
            </p>
            <ul aria-labelledby={id}>
              {g.items.map((i) => (
                <li key={i.href}>
                  <a href={i.href} aria-current={i.section === current ? "page" : undefined} onClick={onPick}>
                    {i.label}
                  </a>
                </li>
              ))}
            </ul>
          </div>
        );
      })}
    </nav>
  );
}

// The menu button's state: open or folded, folded again on every move.
export function useMenu(path: string): [boolean, (v: boolean) => void] {
  const [open, setOpen] = useState(false);
  useEffect(() => setOpen(false), [path]);
  // Before the open menu is drawn, so an Escape pressed as soon as it shows
  // is not lost to a listener not yet attached.
  useLayoutEffect(() => {
    if (!open) return;
    const f = (e: KeyboardEvent) => e.key === "Escape" && setOpen(false);
    document.addEventListener("keydown", f);
    return () => document.removeEventListener("keydown", f);
  }, [open]);
  return [open, setOpen];
}
